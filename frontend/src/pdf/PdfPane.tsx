// The PDF translation pane: submit files, follow the queue, act on each job. It stays mounted
// while other panes show, so job updates (and their failure notices) are never missed.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { call, errorText, on } from '../bridge';
import { useNotify, useTexts } from '../ui/context';
import { canInstall, resourceLabel, type ResourceStatus } from '../app/resources';
import { fill } from '../i18n';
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
  languageLabel,
  pickLanguage,
} from './languages';
import {
  applyEvent,
  displayOrder,
  failureNotice,
  filterAfterUpdate,
  filterCounts,
  filterLabel,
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
  options: readonly string[];
  onChange: (code: string) => void;
}) {
  const { t } = useTexts();
  return (
    <label className="pdf-lang">
      <span className="muted">{label}</span>
      <select className="pdf-select" value={value} onChange={(e) => onChange(e.target.value)}>
        {options.map((code) => (
          <option key={code} value={code}>
            {languageLabel(code, t)}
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
  const { t } = useTexts();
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
        if (turnedFailed(previous, job)) notify('error', failureNotice(job, t), kFailureNoticeMs);
      }),
    [notify, ref, update, t],
  );

  const loadJobs = useCallback(() => {
    setLoad({ phase: 'loading' });
    call('PDFTranslatorListJobs')
      .then((listed) => {
        update((list) => mergeRecords(list, asJobs(listed)));
        setLoad({ phase: 'ready' });
      })
      .catch((err) => setLoad({ phase: 'failed', error: errorText(err, t) }));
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
      .catch((err) => notify('error', errorText(err, t, 'pdf.languageSettingsFailed')));
  }, [visible, loadJobs, notify, t]);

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
      const outcome = await submitAll(paths, (path) => call('PDFTranslatorSubmit', path, source, target, []), t);
      update((list) => mergeRecords(list, outcome.jobs));
      setFailures(outcome.failures);
      if (outcome.jobs.length > 0) setFilter((f) => (f === 'completed' || f === 'failed' ? 'all' : f));
    } catch (err) {
      setFailures([{ name: '', message: errorText(err, t, 'pdf.pickerFailed') }]);
    } finally {
      setSubmitting(false);
    }
  };

  const act = useCallback(
    async (job: Job, action: JobAction) => {
      setPending((p) => new Set(p).add(job.id));
      try {
        const outcome = await runAction(call, job, action, t);
        if (outcome.removed) update((list) => removeJob(list, job.id));
        if (outcome.info) notify('info', outcome.info);
      } catch (err) {
        notify('error', actionErrorText(action, err, t));
      } finally {
        setPending((p) => {
          const next = new Set(p);
          next.delete(job.id);
          return next;
        });
      }
    },
    [notify, update, t],
  );

  const counts = useMemo(() => filterCounts(jobs), [jobs]);
  const positions = useMemo(() => queuePositions(jobs), [jobs]);
  const shown = useMemo(() => displayOrder(jobs.filter((j) => matchesFilter(j, filter))), [jobs, filter]);

  return (
    <div className="pdf-pane" hidden={!visible}>
      <div className="pdf-toolbar">
        <button className="btn primary pdf-submit" disabled={submitting} onClick={translate}>
          <Icon name="plus" size={16} />
          <span>{t(submitting ? 'pdf.submitting' : 'pdf.submit')}</span>
        </button>
        <ModelSelect visible={visible} />
        <LanguageSelect label={t('pdf.sourceLanguage')} value={source} options={kSourceLanguages} onChange={setSource} />
        <span className="pdf-arrow" aria-hidden="true">
          →
        </span>
        <LanguageSelect label={t('pdf.targetLanguage')} value={target} options={kTargetLanguages} onChange={setTarget} />
        <button className="link-btn pdf-settings-link" onClick={onOpenModelSettings}>
          <Icon name="gear" size={15} />
          <span>{t('pdf.modelSettings')}</span>
        </button>
      </div>

      {resources.phase !== 'ready' && resources.phase !== 'idle' && (
        <div className="pdf-alert resource-offer" role="status">
          <div className="pdf-alert-body">
            <p className="pdf-alert-title">{fill(t('pdf.componentsTitle'), { status: resourceLabel(resources, t) })}</p>
            {resources.error ? (
              <p className="error-text">{resources.error}</p>
            ) : (
              <p className="muted">{t('pdf.componentsHint')}</p>
            )}
            {resources.percent !== null && (
              <progress className="resource-progress" value={resources.percent} max={100} />
            )}
          </div>
          {canInstall(resources) && (
            <button className="btn primary" onClick={onInstallResources}>
              {t('pdf.installComponents')}
            </button>
          )}
        </div>
      )}

      {failures.length > 0 && (
        <div className="pdf-alert" role="alert">
          <div className="pdf-alert-body">
            <p className="pdf-alert-title">{t(failures.some((f) => f.name) ? 'pdf.notSubmitted' : 'pdf.cannotAdd')}</p>
            <ul>
              {failures.map((f, i) => (
                <li key={`${f.name}-${i}`}>
                  {f.name && <strong>{f.name}</strong>}
                  <span className="error-text">{f.message}</span>
                </li>
              ))}
            </ul>
          </div>
          <button className="icon-btn small" aria-label={t('pdf.close')} onClick={() => setFailures([])}>
            <Icon name="close" size={14} />
          </button>
        </div>
      )}

      <div className="pdf-filters" role="tablist" aria-label={t('pdf.filters')}>
        {kFilters.map((f) => (
          <button
            key={f}
            role="tab"
            aria-selected={f === filter}
            className={`pdf-filter ${f === filter ? 'active' : ''}`}
            onClick={() => setFilter(f)}
          >
            <span>{filterLabel(f, t)}</span>
            <span className="pdf-count">{counts[f]}</span>
          </button>
        ))}
      </div>

      {load.phase === 'failed' && (
        <div className="pdf-alert" role="alert">
          <div className="pdf-alert-body">
            <p className="pdf-alert-title">{t('pdf.listFailed')}</p>
            <p className="error-text">{load.error}</p>
          </div>
          <button className="btn" onClick={loadJobs}>
            {t('pdf.retry')}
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
            <p className="muted">{t(load.phase === 'loading' ? 'pdf.loadingJobs' : `pdf.empty.${filter}`)}</p>
          </div>
        )
      )}
    </div>
  );
}
