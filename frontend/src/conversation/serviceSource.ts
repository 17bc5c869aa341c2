// The built-in agent service as a turn source.
import { ServiceClient, userFacingError, type Translate } from './protocol';
import { pumpTurn } from './stream';
import type { TurnEvent, TurnHandle, TurnRequest, TurnSource } from './turnSource';

export const kServiceSourceId = 'velmpilot';

export function serviceTurnSource(
  client: ServiceClient,
  models: string[],
  defaultModel: string,
  t: Translate,
): TurnSource {
  return {
    id: kServiceSourceId,
    label: 'Velmpilot',
    kind: 'service',
    models,
    defaultModel,
    permissionModes: ['manual', 'auto', 'plan'],
    upload: (conversationId, file) => client.upload(conversationId, file, file.name),
    start(req: TurnRequest, onEvent: (e: TurnEvent) => void): TurnHandle {
      const abort = new AbortController();
      let finished = false;
      const deliver = (e: TurnEvent) => {
        if (finished) return;
        if (e.type === 'end' || e.type === 'error') finished = true;
        onEvent(e);
      };
      const done = (async () => {
        try {
          const stream = await client.startTurn(req, abort.signal);
          await pumpTurn(stream, deliver, t, (text) => userFacingError(text, t));
        } catch (err) {
          if (!abort.signal.aborted) deliver({ type: 'error', message: err instanceof Error ? err.message : String(err) });
        }
        // A stopped turn ends quietly with what arrived.
        deliver({ type: 'end' });
      })();
      return {
        done,
        async cancel() {
          if (finished) return;
          deliver({ type: 'end' });
          abort.abort();
          await client.interrupt(req.conversationId, req.turnId);
        },
        resolvePermission: (approvalId, decision) =>
          client.resolvePermission(req.conversationId, approvalId, decision),
        answerQuestions: (questionId, answers) => client.answerQuestions(req.conversationId, questionId, answers),
      };
    },
  };
}
