// "Translate PDF": every picked file is submitted on its own; failures are gathered per file name.
import { errorCode, errorText } from '../bridge/errors';
import type { Translate } from '../i18n';
import { asJob, fileName, type Job } from './job';

// The native side refuses a submission without model credentials with this code.
export const kAuthRequiredCode = 'auth_required';

export function submitErrorText(err: unknown, t: Translate): string {
  return errorCode(err) === kAuthRequiredCode ? t('pdf.authRequired') : errorText(err, t);
}

// The file picker answers with a list of paths, or null when the user cancelled.
export function pickedPaths(result: unknown): string[] {
  if (!Array.isArray(result)) return [];
  return result.filter((p): p is string => typeof p === 'string' && p.trim() !== '');
}

export interface SubmitFailure {
  name: string;
  message: string;
}

export interface SubmitOutcome {
  jobs: Job[];
  failures: SubmitFailure[];
}

// Submits one file after the other, so the queue keeps the order in which they were picked.
export async function submitAll(
  paths: string[],
  submit: (path: string) => Promise<unknown>,
  t: Translate,
): Promise<SubmitOutcome> {
  const outcome: SubmitOutcome = { jobs: [], failures: [] };
  for (const path of paths) {
    try {
      const job = asJob(await submit(path));
      if (job) outcome.jobs.push(job);
    } catch (err) {
      outcome.failures.push({ name: fileName(path), message: submitErrorText(err, t) });
    }
  }
  return outcome;
}
