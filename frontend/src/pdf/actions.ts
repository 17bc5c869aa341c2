// A job card's buttons as bound calls.
import type { Call } from '../bridge/client';
import { errorText } from '../bridge/errors';
import { fill, type Translate } from '../i18n';
import type { Job } from './job';
import { actionLabel, type JobAction } from './status';

function invoke(call: Call, id: string, action: JobAction): Promise<unknown> {
  switch (action) {
    case 'cancel':
      return call('PDFTranslatorCancel', id);
    case 'resume':
      return call('PDFTranslatorResume', id);
    case 'retry':
      return call('PDFTranslatorRetry', id);
    case 'openTranslated':
      return call('PDFTranslatorOpenResult', id, 'translated');
    case 'openBilingual':
      return call('PDFTranslatorOpenResult', id, 'bilingual');
    case 'openDir':
      return call('PDFTranslatorOpenJobDir', id);
    case 'delete':
      return call('PDFTranslatorDelete', id);
  }
}

export interface ActionOutcome {
  // A deleted job sends no update, so the list drops it itself.
  removed: boolean;
  // What to tell the user on success, if anything.
  info: string | null;
}

export async function runAction(call: Call, job: Job, action: JobAction, t: Translate): Promise<ActionOutcome> {
  const result = await invoke(call, job.id, action);
  const copied = typeof result === 'string' && result !== '' ? fill(t('pdf.copiedTo'), { path: result }) : null;
  return {
    removed: action === 'delete',
    info: action === 'openTranslated' || action === 'openBilingual' ? copied : null,
  };
}

export function actionErrorText(action: JobAction, err: unknown, t: Translate): string {
  return fill(t('pdf.actionFailed'), { action: actionLabel(action, t), error: errorText(err, t) });
}
