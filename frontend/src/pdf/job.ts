// A PDF translation job as the native side sends it, and the facts the pane derives from one.

export type JobStatus =
  | 'queued'
  | 'analyzing'
  | 'translating'
  | 'rendering'
  | 'cancelling'
  | 'cancelled'
  | 'failed'
  | 'completed';

export interface JobProgress {
  stage?: string;
  percent?: number;
  detail?: string;
}

export interface JobError {
  code?: string;
  message?: string;
  retryable?: boolean;
}

export interface Job {
  id: string;
  status: string;
  sourcePath: string;
  sourceLanguage: string;
  targetLanguage: string;
  outputKinds?: string[];
  outputPaths?: Record<string, string>;
  progress?: JobProgress;
  error?: JobError | null;
  createdAt?: string;
  updatedAt?: string;
  startedAt?: string;
  completedAt?: string;
}

const kActive: ReadonlySet<string> = new Set(['queued', 'analyzing', 'translating', 'rendering', 'cancelling']);
const kRunning: ReadonlySet<string> = new Set(['analyzing', 'translating', 'rendering']);
const kEnded: ReadonlySet<string> = new Set(['cancelled', 'failed', 'completed']);

export const isActive = (status: string): boolean => kActive.has(status);
export const isRunning = (status: string): boolean => kRunning.has(status);
export const isEnded = (status: string): boolean => kEnded.has(status);

// An event payload or list entry, or null when it is not a job record.
export function asJob(data: unknown): Job | null {
  if (data === null || typeof data !== 'object') return null;
  const job = data as Partial<Job>;
  if (typeof job.id !== 'string' || job.id === '' || typeof job.status !== 'string') return null;
  return {
    ...job,
    sourcePath: typeof job.sourcePath === 'string' ? job.sourcePath : '',
    sourceLanguage: typeof job.sourceLanguage === 'string' ? job.sourceLanguage : '',
    targetLanguage: typeof job.targetLanguage === 'string' ? job.targetLanguage : '',
  } as Job;
}

export function asJobs(data: unknown): Job[] {
  if (!Array.isArray(data)) return [];
  return data.map(asJob).filter((j): j is Job => j !== null);
}

const kTimePattern = /^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d)$/i;

// Milliseconds since the epoch (with sub-millisecond fraction) of an RFC 3339 time, or null when
// it is missing, malformed or the zero time ("0001-01-01T00:00:00Z" means unset).
export function timeMs(text: string | undefined): number | null {
  const m = kTimePattern.exec(text ?? '');
  if (!m) return null;
  const [, y, mo, d, h, mi, s, frac, zone] = m;
  if (Number(y) <= 1) return null;
  let ms = Date.UTC(Number(y), Number(mo) - 1, Number(d), Number(h), Number(mi), Number(s));
  if (frac) ms += Number(`0${frac}`) * 1000;
  if (zone.toUpperCase() !== 'Z') {
    const sign = zone[0] === '-' ? -1 : 1;
    ms -= sign * (Number(zone.slice(1, 3)) * 60 + Number(zone.slice(4, 6))) * 60_000;
  }
  return ms;
}

// The progress percentage, clamped to 0..100; a completed job is always full.
export function percentOf(job: Job): number {
  if (job.status === 'completed') return 100;
  const raw = Number(job.progress?.percent);
  if (!Number.isFinite(raw)) return 0;
  return Math.min(100, Math.max(0, Math.round(raw)));
}

// The last element of a path, whichever separator the platform uses.
export function fileName(path: string): string {
  const parts = path.split(/[\\/]/).filter((p) => p !== '');
  return parts.length > 0 ? parts[parts.length - 1] : path;
}
