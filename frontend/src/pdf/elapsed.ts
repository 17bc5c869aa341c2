// Elapsed time: time since the run started, up to now while it runs and up to its end once it ended.
import { fill, type Translate } from '../i18n';
import { isEnded, timeMs, type Job } from './job';

// Milliseconds the job has run, or null when it has not started (a queued job waits, whatever an
// earlier run recorded).
export function elapsedMs(job: Job, nowMs: number): number | null {
  const start = timeMs(job.startedAt);
  if (start === null || job.status === 'queued') return null;
  const end = isEnded(job.status) ? (timeMs(job.completedAt) ?? timeMs(job.updatedAt) ?? start) : nowMs;
  return Math.max(0, end - start);
}

export function formatElapsed(ms: number, t: Translate): string {
  const seconds = Math.floor(ms / 1000);
  return fill(t('pdf.elapsed'), { minutes: Math.floor(seconds / 60), seconds: seconds % 60 });
}

export function elapsedText(job: Job, nowMs: number, t: Translate): string {
  const ms = elapsedMs(job, nowMs);
  if (ms !== null) return formatElapsed(ms, t);
  return t(isEnded(job.status) ? 'pdf.neverStarted' : 'pdf.notStarted');
}

// Whether the shown time still changes, so the pane knows when to tick.
export function elapsedTicks(job: Job): boolean {
  return !isEnded(job.status) && job.status !== 'queued' && timeMs(job.startedAt) !== null;
}
