// "已用时": time since the run started, up to now while it runs and up to its end once it ended.
import { isEnded, timeMs, type Job } from './job';

export const kNotStartedText = '等待开始';
export const kNeverStartedText = '未开始';

// Milliseconds the job has run, or null when it has not started (a queued job waits, whatever an
// earlier run recorded).
export function elapsedMs(job: Job, nowMs: number): number | null {
  const start = timeMs(job.startedAt);
  if (start === null || job.status === 'queued') return null;
  const end = isEnded(job.status) ? (timeMs(job.completedAt) ?? timeMs(job.updatedAt) ?? start) : nowMs;
  return Math.max(0, end - start);
}

export function formatElapsed(ms: number): string {
  const seconds = Math.floor(ms / 1000);
  return `已用时 ${Math.floor(seconds / 60)} 分 ${seconds % 60} 秒`;
}

export function elapsedText(job: Job, nowMs: number): string {
  const ms = elapsedMs(job, nowMs);
  if (ms !== null) return formatElapsed(ms);
  return isEnded(job.status) ? kNeverStartedText : kNotStartedText;
}

// Whether the shown time still changes, so the pane knows when to tick.
export function elapsedTicks(job: Job): boolean {
  return !isEnded(job.status) && job.status !== 'queued' && timeMs(job.startedAt) !== null;
}
