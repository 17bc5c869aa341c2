// Settings that apply at once: the stored record is read afresh and saved whole with the change,
// so a change elsewhere since the page loaded is not lost.
import { useState } from 'react';
import { call, errorText } from '../bridge';
import type { Config } from '../bridge/methods';
import { useNotify, useTexts } from '../ui/context';
import { useLoad } from './useLoad';

export async function saveConfigPatch(patch: Partial<Config>): Promise<Config> {
  const stored = await call('GetConfig');
  const next = { ...stored, ...patch };
  await call('SaveConfig', next);
  return next;
}

// The stored configuration as a section shows it. A change shows at once and is stored; one that
// could not be stored is taken back with the reason.
export function useConfigSettings(onSaved?: (patch: Partial<Config>) => void) {
  const notify = useNotify();
  const { t } = useTexts();
  const stored = useLoad(() => call('GetConfig'));
  const [shown, setShown] = useState<Partial<Config>>({});
  const save = (patch: Partial<Config>) => {
    setShown((s) => ({ ...s, ...patch }));
    saveConfigPatch(patch).then(
      () => onSaved?.(patch),
      (err) => {
        notify('error', errorText(err, t));
        setShown((s) => Object.fromEntries(Object.entries(s).filter(([k]) => !(k in patch))));
      },
    );
  };
  const config = stored.value ? { ...stored.value, ...shown } : null;
  return { config, error: stored.error, reload: stored.reload, save };
}
