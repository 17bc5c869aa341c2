// The job list as the pane keeps it: filters with counts, queue places, display order, and how
// listed records and live events are folded in.
import type { Translate } from '../i18n';
import { isActive, percentOf, timeMs, type Job } from './job';

export type Filter = 'active' | 'all' | 'completed' | 'failed';

export const kFilters: readonly Filter[] = ['active', 'all', 'completed', 'failed'];

export function filterLabel(filter: Filter, t: Translate): string {
  return t(`pdf.filter.${filter}`);
}

export function matchesFilter(job: Job, filter: Filter): boolean {
  switch (filter) {
    case 'active':
      return isActive(job.status);
    case 'all':
      return true;
    case 'completed':
      return job.status === 'completed';
    case 'failed':
      return job.status === 'failed';
  }
}

export function filterCounts(jobs: Job[]): Record<Filter, number> {
  const counts: Record<Filter, number> = { active: 0, all: 0, completed: 0, failed: 0 };
  for (const job of jobs) {
    for (const filter of kFilters) if (matchesFilter(job, filter)) counts[filter]++;
  }
  return counts;
}

// Creation order, as the native list has it; equal times fall back to the id.
function byCreation(a: Job, b: Job): number {
  const ta = timeMs(a.createdAt) ?? 0;
  const tb = timeMs(b.createdAt) ?? 0;
  if (ta !== tb) return ta - tb;
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

// Place of each queued job in the queue, 1 for the next to run.
export function queuePositions(jobs: Job[]): Map<string, number> {
  const queued = jobs.filter((j) => j.status === 'queued').sort(byCreation);
  return new Map(queued.map((j, i) => [j.id, i + 1]));
}

function endedAt(job: Job): number {
  return timeMs(job.completedAt) ?? timeMs(job.updatedAt) ?? 0;
}

// Work in progress first, in the order it will be done (running, then the queue); then finished
// jobs, the most recently finished first.
export function displayOrder(jobs: Job[]): Job[] {
  const rank = (j: Job) => (isActive(j.status) ? (j.status === 'queued' ? 1 : 0) : 2);
  return [...jobs].sort((a, b) => {
    const ra = rank(a);
    const rb = rank(b);
    if (ra !== rb) return ra - rb;
    if (ra === 2) return endedAt(b) - endedAt(a) || byCreation(b, a);
    return byCreation(a, b);
  });
}

// Within one run (same start time) the shown percentage never goes back; a requeued job starts
// over.
function withSteadyProgress(previous: Job, next: Job): Job {
  const sameRun =
    next.status !== 'queued' &&
    timeMs(next.startedAt) !== null &&
    timeMs(next.startedAt) === timeMs(previous.startedAt);
  if (!sameRun) return next;
  const percent = Math.max(percentOf(previous), percentOf(next));
  if (percent === percentOf(next)) return next;
  return { ...next, progress: { ...next.progress, percent } };
}

function upsert(jobs: Job[], next: Job, keepNewer: boolean): Job[] {
  const index = jobs.findIndex((j) => j.id === next.id);
  if (index < 0) return [...jobs, next];
  const previous = jobs[index];
  if (keepNewer && (timeMs(previous.updatedAt) ?? 0) > (timeMs(next.updatedAt) ?? 0)) return jobs;
  const out = [...jobs];
  out[index] = withSteadyProgress(previous, next);
  return out;
}

// A job update event: events arrive in order, so the record replaces what is held.
export function applyEvent(jobs: Job[], next: Job): Job[] {
  return upsert(jobs, next, false);
}

// Records from a list or a submission answer, which may be older than events already applied.
export function mergeRecords(jobs: Job[], records: Job[]): Job[] {
  return records.reduce((list, record) => upsert(list, record, true), jobs);
}

export function removeJob(jobs: Job[], id: string): Job[] {
  return jobs.filter((j) => j.id !== id);
}

export function turnedFailed(previous: Job | undefined, next: Job): boolean {
  return next.status === 'failed' && previous?.status !== 'failed';
}

export function failureNotice(job: Job, t: Translate): string {
  const message = job.error?.message?.trim() ?? '';
  return message !== '' ? message : t('pdf.failureFallback');
}

// A failure moves the view away from the jobs in progress, where the failed job would vanish.
export function filterAfterUpdate(filter: Filter, previous: Job | undefined, next: Job): Filter {
  return filter === 'active' && turnedFailed(previous, next) ? 'all' : filter;
}
