// A job card's buttons as bound calls.
import { errorText } from '../bridge/errors';
import type { Job } from './job';
import { kActionLabels, type JobAction } from './status';

export type Call = (method: string, ...args: unknown[]) => Promise<unknown>;

const kCalls: Record<JobAction, [method: string, ...extra: string[]]> = {
  cancel: ['PDFTranslatorCancel'],
  resume: ['PDFTranslatorResume'],
  retry: ['PDFTranslatorRetry'],
  openTranslated: ['PDFTranslatorOpenResult', 'translated'],
  openBilingual: ['PDFTranslatorOpenResult', 'bilingual'],
  openDir: ['PDFTranslatorOpenJobDir'],
  delete: ['PDFTranslatorDelete'],
};

export interface ActionOutcome {
  // A deleted job sends no update, so the list drops it itself.
  removed: boolean;
  // What to tell the user on success, if anything.
  info: string | null;
}

export async function runAction(call: Call, job: Job, action: JobAction): Promise<ActionOutcome> {
  const [method, ...extra] = kCalls[action];
  const result = await call(method, job.id, ...extra);
  const copied = typeof result === 'string' && result !== '' ? `已复制到 ${result}` : null;
  return {
    removed: action === 'delete',
    info: action === 'openTranslated' || action === 'openBilingual' ? copied : null,
  };
}

export function actionErrorText(action: JobAction, err: unknown): string {
  return `${kActionLabels[action]}失败：${errorText(err)}`;
}
