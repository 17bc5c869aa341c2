// What a job card says about its state and which actions it offers.
import { fill, type Translate } from '../i18n';
import { isActive, type Job, type JobStatus } from './job';

const kStatuses: ReadonlySet<string> = new Set<JobStatus>([
  'queued',
  'analyzing',
  'translating',
  'rendering',
  'cancelling',
  'cancelled',
  'failed',
  'completed',
]);

// States whose sentence is fixed; the others tell the engine's own progress detail.
const kFixedSentences: ReadonlySet<string> = new Set<JobStatus>(['cancelling', 'cancelled', 'failed', 'completed']);

export function statusLabel(status: string, t: Translate): string {
  return kStatuses.has(status) ? t(`pdf.status.${status}`) : status;
}

export function queueSentence(position: number, t: Translate): string {
  return fill(t('pdf.queuePlace'), { position });
}

// `queuePosition` is the job's place among the queued jobs (1 for the next to run).
export function statusSentence(job: Job, queuePosition: number | undefined, t: Translate): string {
  if (job.status === 'queued') return queuePosition ? queueSentence(queuePosition, t) : '';
  if (kFixedSentences.has(job.status)) return t(`pdf.sentence.${job.status}`);
  const detail = job.progress?.detail?.trim() ?? '';
  return detail !== '' ? detail : t('pdf.preparing');
}

export type JobAction =
  | 'cancel'
  | 'resume'
  | 'retry'
  | 'openTranslated'
  | 'openBilingual'
  | 'openDir'
  | 'delete';

export function actionLabel(action: JobAction, t: Translate): string {
  return t(`pdf.action.${action}`);
}

// The result kinds a completed job has: those it stored, else those it asked for.
function resultKinds(job: Job): string[] {
  const stored = Object.keys(job.outputPaths ?? {});
  if (stored.length > 0) return stored;
  return job.outputKinds?.length ? job.outputKinds : ['translated', 'bilingual'];
}

export function jobActions(job: Job): JobAction[] {
  switch (job.status) {
    case 'cancelling':
      return [];
    case 'cancelled':
      return ['resume', 'openDir', 'delete'];
    case 'failed':
      return ['retry', 'openDir', 'delete'];
    case 'completed': {
      const kinds = resultKinds(job);
      const opens: JobAction[] = [];
      if (kinds.includes('translated')) opens.push('openTranslated');
      if (kinds.includes('bilingual')) opens.push('openBilingual');
      return [...opens, 'openDir', 'delete'];
    }
    default:
      return isActive(job.status) ? ['cancel'] : [];
  }
}
