// The account's gateway API keys: listed by name and visible start, a new one made and stored
// for the agent and the translator, deletion after a confirmation.
import { useState } from 'react';
import { call, errorText } from '../bridge';
import { useNotify, useTexts } from '../ui/context';
import { saveConfigPatch } from './saveConfig';
import { Section } from './Section';
import { useLoad } from './useLoad';

const kNewKeyName = 'Velmdoc';

export function ApiKeysSection() {
  const { t } = useTexts();
  const notify = useNotify();
  const keys = useLoad(() => call('GetKESTOApiKeys'));
  const [confirming, setConfirming] = useState<number | null>(null);
  const [busy, setBusy] = useState(false);

  const create = () => {
    setBusy(true);
    call('CreateKESTOApiKey', kNewKeyName)
      .then((key) => saveConfigPatch({ kestoApiKey: key }))
      .then(() => {
        notify('info', t('settings.keys.saved'));
        window.dispatchEvent(new Event('velmdoc:agent-updated'));
        keys.reload();
      })
      .catch((err) => notify('error', errorText(err, t)))
      .finally(() => setBusy(false));
  };
  const remove = (id: number) => {
    setConfirming(null);
    call('DeleteKESTOApiKey', id)
      .then(keys.reload)
      .catch((err) => notify('error', errorText(err, t)));
  };

  return (
    <Section title={t('settings.section.keys')} error={keys.error} onRetry={keys.reload}>
      <button className="btn primary" disabled={busy} onClick={create}>
        {t('settings.keys.create')}
      </button>
      {keys.value && keys.value.length === 0 && <p className="muted">{t('settings.keys.empty')}</p>}
      <ul className="key-list">
        {keys.value?.map((k) => (
          <li key={k.id} className="settings-row">
            <span>
              <strong>{k.keyName}</strong> <code className="key-prefix">{k.keyPrefix}****</code>
              {k.status !== 1 && <span className="tag">{t('settings.keys.disabled')}</span>}
            </span>
            {confirming === k.id ? (
              <span>
                <button className="btn danger" onClick={() => remove(k.id)}>
                  {t('settings.keys.confirmDelete')}
                </button>{' '}
                <button className="btn" onClick={() => setConfirming(null)}>
                  {t('settings.keys.cancel')}
                </button>
              </span>
            ) : (
              <button className="btn" onClick={() => setConfirming(k.id)}>
                {t('settings.keys.delete')}
              </button>
            )}
          </li>
        ))}
      </ul>
    </Section>
  );
}
