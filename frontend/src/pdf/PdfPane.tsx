// The PDF translation pane: submit files, follow the queue, act on each job. It stays mounted
// while other panes show, so job updates (and their failure notices) are never missed.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { call, errorText, on } from '../bridge';
import { useNotify } from '../ui/context';
import { canInstall, resourceLabel, type ResourceStatus } from '../app/resources';
import { Icon } from '../ui/Icon';
import { actionErrorText, runAction } from './actions';
import { elapsedTicks } from './elapsed';
import { asJob, asJobs, type Job } from './job';
import { JobCard } from './JobCard';
import { ModelSelect } from './ModelSelect';
import {
  kDefaultSource,
  kDefaultTarget,
  kSourceLanguages,
  kTargetLanguages,
  pickLanguage,
  type Language,
} from './languages';
import {
  applyEvent,
  displayOrder,
  failureNotice,
  filterAfterUpdate,
  filterCounts,
  kFilters,
  matchesFilter,
  mergeRecords,
  queuePositions,
  removeJob,
  turnedFailed,
  type Filter,
} from './list';
import type { JobAction } from './status';
import { pickedPaths, submitAll, type SubmitFailure } from './submit';

export const kJobUpdateEvent = 'pdfmathtranslate:job-update';
const kFailureNoticeMs = 10_000;

type Load = { phase: 'idle' | 'loading' | 'ready' } | { phase: 'failed'; error: string };

const kEmptyTexts: Record<Filter, string> = {
  active: '没有进行中的任务',
  all: '还没有翻译任务。点击「翻译 PDF」选择文件，译文与双语对照会在这里生成。',
  completed: '还没有完成的任务',
  failed: '没有失败的任务',
};

function useJobList() {
  const ref = useRef<Job[]>([]);
  const [jobs, setJobs] = useState<Job[]>([]);
  // The ref lets event handlers compare with the list as it is now, outside a state updater.
  const update = useCallback((change: (list: Job[]) => Job[]) => {
    ref.current = change(ref.current);
    setJobs(ref.current);
  }, []);
  return { jobs, ref, update };
}

function LanguageSelect({
  label,
  value,
  options,
  onChange,
}: {
  label: string;
  value: string;
  options: readonly Language[];
  onChange: (code: string) => void;
}) {
  return (
    <label className="pdf-lang">
      <span className="muted">{label}</span>
      <select className="pdf-select" value={value} onChange={(e) => onChange(e.target.value)}>
        {options.map((o) => (
          <option key={o.code} value={o.code}>
            {o.label}
          </option>
        ))}
      </select>
    </label>
  );
}

export function PdfPane({
  visible,
  resources,
  onInstallResources,
  onOpenModelSettings,
}: {
  visible: boolean;
  resources: ResourceStatus;
  onInstallResources: () => void;
  onOpenModelSettings: () => void;
}) {
  const notify = useNotify();
  const { jobs, ref, update } = useJobList();
  const [filter, setFilter] = useState<Filter>('all');
  const [load, setLoad] = useState<Load>({ phase: 'idle' });
  const [source, setSource] = useState(kDefaultSource);
  const [target, setTarget] = useState(kDefaultTarget);
  const [submitting, setSubmitting] = useState(false);
  const [failures, setFailures] = useState<SubmitFailure[]>([]);
  const [pending, setPending] = useState<ReadonlySet<string>>(new Set());
  const [now, setNow] = useState(() => Date.now());

  useEffect(
    () =>
      on(kJobUpdateEvent, (data) => {
        const job = asJob(data);
        if (!job) return;
        const previous = ref.current.find((j) => j.id === job.id);
        update((list) => applyEvent(list, job));
        setFilter((f) => filterAfterUpdate(f, previous, job));
        if (turnedFailed(previous, job)) notify('error', failureNotice(job), kFailureNoticeMs);
      }),
    [notify, ref, update],
  );

  const loadJobs = useCallback(() => {
    setLoad({ phase: 'loading' });
    call('PDFTranslatorListJobs')
      .then((listed) => {
        update((list) => mergeRecords(list, asJobs(listed)));
        setLoad({ phase: 'ready' });
      })
      .catch((err) => setLoad({ phase: 'failed', error: errorText(err) }));
  }, [update]);

  // The list and the language defaults load the first time the pane is shown.
  const opened = useRef(false);
  useEffect(() => {
    if (!visible || opened.current) return;
    opened.current = true;
    loadJobs();
    call('GetConfig')
      .then((config) => {
        setSource(pickLanguage(config?.pdfTranslatorSourceLang, kSourceLanguages, kDefaultSource));
        setTarget(pickLanguage(config?.pdfTranslatorTargetLang, kTargetLanguages, kDefaultTarget));
      })
      .catch((err) => notify('error', errorText(err, '无法读取语言设置')));
  }, [visible, loadJobs, notify]);

  const ticking = visible && jobs.some(elapsedTicks);
  useEffect(() => {
    if (!ticking) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [ticking]);

  const translate = async () => {
    setSubmitting(true);
    setFailures([]);
    try {
      const paths = pickedPaths(await call('OpenPDFFilesDialog'));
      const outcome = await submitAll(paths, (path) => call('PDFTranslatorSubmit', path, source, target, []));
      update((list) => mergeRecords(list, outcome.jobs));
      setFailures(outcome.failures);
      if (outcome.jobs.length > 0) setFilter((f) => (f === 'completed' || f === 'failed' ? 'all' : f));
    } catch (err) {
      setFailures([{ name: '', message: errorText(err, '无法打开文件选择窗口') }]);
    } finally {
      setSubmitting(false);
    }
  };

  const act = useCallback(
    async (job: Job, action: JobAction) => {
      setPending((p) => new Set(p).add(job.id));
      try {
        const outcome = await runAction(call, job, action);
        if (outcome.removed) update((list) => removeJob(list, job.id));
        if (outcome.info) notify('info', outcome.info);
      } catch (err) {
        notify('error', actionErrorText(action, err));
      } finally {
        setPending((p) => {
          const next = new Set(p);
          next.delete(job.id);
          return next;
        });
      }
    },
    [notify, update],
  );

  const counts = useMemo(() => filterCounts(jobs), [jobs]);
  const positions = useMemo(() => queuePositions(jobs), [jobs]);
  const shown = useMemo(() => displayOrder(jobs.filter((j) => matchesFilter(j, filter))), [jobs, filter]);

  return (
    <div className="pdf-pane" hidden={!visible}>
      <div className="pdf-toolbar">
        <button className="btn primary pdf-submit" disabled={submitting} onClick={translate}>
          <Icon name="plus" size={16} />
          <span>{submitting ? '正在提交…' : '翻译 PDF'}</span>
        </button>
        <ModelSelect visible={visible} />
        <LanguageSelect label="源语言" value={source} options={kSourceLanguages} onChange={setSource} />
        <span className="pdf-arrow" aria-hidden="true">
          →
        </span>
        <LanguageSelect label="目标语言" value={target} options={kTargetLanguages} onChange={setTarget} />
        <button className="link-btn pdf-settings-link" onClick={onOpenModelSettings}>
          <Icon name="gear" size={15} />
          <span>模型设置</span>
        </button>
      </div>

      {resources.phase !== 'ready' && resources.phase !== 'idle' && (
        <div className="pdf-alert resource-offer" role="status">
          <div className="pdf-alert-body">
            <p className="pdf-alert-title">翻译组件{resourceLabel(resources)}</p>
            {resources.error ? (
              <p className="error-text">{resources.error}</p>
            ) : (
              <p className="muted">PDF 翻译需要的引擎组件由 Velmdoc 下载并校验后安装。</p>
            )}
            {resources.percent !== null && (
              <progress className="resource-progress" value={resources.percent} max={100} />
            )}
          </div>
          {canInstall(resources) && (
            <button className="btn primary" onClick={onInstallResources}>
              安装翻译组件
            </button>
          )}
        </div>
      )}

      {failures.length > 0 && (
        <div className="pdf-alert" role="alert">
          <div className="pdf-alert-body">
            <p className="pdf-alert-title">{failures.some((f) => f.name) ? '以下文件未能提交' : '无法添加文件'}</p>
            <ul>
              {failures.map((f, i) => (
                <li key={`${f.name}-${i}`}>
                  {f.name && <strong>{f.name}</strong>}
                  <span className="error-text">{f.message}</span>
                </li>
              ))}
            </ul>
          </div>
          <button className="icon-btn small" aria-label="关闭" onClick={() => setFailures([])}>
            <Icon name="close" size={14} />
          </button>
        </div>
      )}

      <div className="pdf-filters" role="tablist" aria-label="任务筛选">
        {kFilters.map(({ filter: f, label }) => (
          <button
            key={f}
            role="tab"
            aria-selected={f === filter}
            className={`pdf-filter ${f === filter ? 'active' : ''}`}
            onClick={() => setFilter(f)}
          >
            <span>{label}</span>
            <span className="pdf-count">{counts[f]}</span>
          </button>
        ))}
      </div>

      {load.phase === 'failed' && (
        <div className="pdf-alert" role="alert">
          <div className="pdf-alert-body">
            <p className="pdf-alert-title">无法加载翻译任务</p>
            <p className="error-text">{load.error}</p>
          </div>
          <button className="btn" onClick={loadJobs}>
            重试
          </button>
        </div>
      )}

      {shown.length > 0 ? (
        <div className="pdf-jobs">
          {shown.map((job) => (
            <JobCard
              key={job.id}
              job={job}
              queuePosition={positions.get(job.id)}
              now={now}
              busy={pending.has(job.id)}
              onAction={act}
            />
          ))}
        </div>
      ) : (
        load.phase !== 'failed' && (
          <div className="pdf-empty">
            <div className="empty-icon">
              <Icon name="pdf" size={28} />
            </div>
            <p className="muted">{load.phase === 'loading' ? '正在加载翻译任务…' : kEmptyTexts[filter]}</p>
          </div>
        )
      )}
    </div>
  );
}
