// One job: what it is doing, how far it got, and what the user can do next.
import { fill } from '../i18n';
import { useTexts } from '../ui/context';
import { elapsedText } from './elapsed';
import { fileName, isRunning, percentOf, type Job } from './job';
import { languagePair } from './languages';
import { actionLabel, jobActions, statusLabel, statusSentence, type JobAction } from './status';

function tone(status: string): string {
  if (isRunning(status)) return 'run';
  switch (status) {
    case 'completed':
      return 'ok';
    case 'failed':
      return 'bad';
    case 'cancelling':
      return 'warn';
    default:
      return 'idle';
  }
}

// The one action that moves the job on, drawn as the main button.
const kMainActions: ReadonlySet<JobAction> = new Set(['resume', 'retry', 'openTranslated']);

export function JobCard({
  job,
  queuePosition,
  now,
  busy,
  onAction,
}: {
  job: Job;
  queuePosition: number | undefined;
  now: number;
  busy: boolean;
  onAction: (job: Job, action: JobAction) => void;
}) {
  const { t } = useTexts();
  const name = fileName(job.sourcePath) || job.id;
  const percent = percentOf(job);
  const actions = jobActions(job);
  const message = job.error?.message?.trim();
  const main = actions.find((a) => kMainActions.has(a)) ?? (actions.includes('openBilingual') ? 'openBilingual' : null);
  const look = tone(job.status);

  return (
    <article className={`pdf-job ${look}`} aria-label={name}>
      <div className="pdf-job-head">
        <span className={`pdf-status ${look}`}>{statusLabel(job.status, t)}</span>
        <span className="pdf-job-name" title={job.sourcePath}>
          {name}
        </span>
        <span className="pdf-percent">{percent}%</span>
      </div>
      <div
        className="pdf-bar"
        role="progressbar"
        aria-label={fill(t('pdf.progressOf'), { name })}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
      >
        <div className="pdf-bar-fill" style={{ width: `${percent}%` }} />
      </div>
      <div className="pdf-job-body">
        <div className="pdf-job-text">
          <p className="pdf-sentence">{statusSentence(job, queuePosition, t)}</p>
          {message && <p className="pdf-job-error">{message}</p>}
          <p className="pdf-job-meta">
            {languagePair(job.sourceLanguage, job.targetLanguage, t)} · {elapsedText(job, now, t)}
          </p>
        </div>
        {actions.length > 0 && (
          <div className="pdf-job-actions">
            {actions.map((action) => (
              <button
                key={action}
                className={`btn ${action === main ? 'primary' : ''} ${action === 'delete' ? 'danger' : ''}`}
                disabled={busy}
                onClick={() => onAction(job, action)}
              >
                {actionLabel(action, t)}
              </button>
            ))}
          </div>
        )}
      </div>
    </article>
  );
}
