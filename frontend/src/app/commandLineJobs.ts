// Jobs queued by "velmdoc translate" (from the file manager or a terminal) carry a request id
// with this prefix; the first sight of such a job brings the PDF pane forward.
export const kCommandLineRequestPrefix = 'velmdoc-translate-';

// True the first time `data` shows a job queued from the command line; `seen` remembers ids.
export function firstSightOfCommandLineJob(data: unknown, seen: Set<string>): boolean {
  if (data === null || typeof data !== 'object') return false;
  const job = data as { id?: unknown; clientRequestId?: unknown };
  if (typeof job.id !== 'string' || typeof job.clientRequestId !== 'string') return false;
  if (!job.clientRequestId.startsWith(kCommandLineRequestPrefix) || seen.has(job.id)) return false;
  seen.add(job.id);
  return true;
}
