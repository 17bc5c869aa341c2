// Settings that apply at once: the stored record is read afresh and saved whole with the change,
// so a change elsewhere since the page loaded is not lost.
import { call } from '../bridge';
import type { Config } from '../bridge/methods';

export async function saveConfigPatch(patch: Partial<Config>): Promise<Config> {
  const stored = await call('GetConfig');
  const next = { ...stored, ...patch };
  await call('SaveConfig', next);
  return next;
}
