// Version, build time, the update check and the help, which is the documentation shipped with
// the application (no help site is published).
import { useState } from 'react';
import { call, errorText, inDesktopWindow } from '../bridge';
import type { UpdateCheck } from '../bridge/methods';
import { fill } from '../i18n';
import { useTexts } from '../ui/context';
import { HelpDialog } from './HelpDialog';
import { Section } from './Section';
import { useLoad } from './useLoad';

// The updater page, served by both shells; in a browser it drives the updater over the bridge.
export const kUpdaterPage = '/updater.html';

export function AboutSection() {
  const { t } = useTexts();
  const info = useLoad(() => call('GetAppInfo'));
  const [check, setCheck] = useState<UpdateCheck | null>(null);
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState('');
  const [help, setHelp] = useState(false);
  const runCheck = () => {
    setChecking(true);
    setError('');
    call('CheckForUpdate')
      .then(setCheck)
      .catch((err) => setError(errorText(err, t)))
      .finally(() => setChecking(false));
  };
  // The desktop window's updater window opens when the install starts.
  const install = () => {
    setError('');
    if (!inDesktopWindow) {
      window.open(kUpdaterPage, '_blank');
      return;
    }
    call('InstallUpdate').catch((err) => setError(errorText(err, t)));
  };
  let result = '';
  if (check?.error) result = check.error;
  else if (check?.updateAvailable) result = fill(t('settings.about.available'), { version: check.release?.version ?? '' });
  else if (check) result = t('settings.about.latest');
  return (
    <Section title={t('settings.section.about')} error={info.error} onRetry={info.reload}>
      {info.value && (
        <div className="settings-card">
          <div className="settings-row">
            <span className="muted">{t('settings.about.version')}</span>
            <span data-testid="app-version">{info.value.version}</span>
          </div>
          <div className="settings-row">
            <span className="muted">{t('settings.about.buildTime')}</span>
            <span>{info.value.buildTime}</span>
          </div>
          <div className="field-row">
            <button className="btn" disabled={checking} onClick={runCheck}>
              {t('settings.about.check')}
            </button>
            <button className="link-btn" onClick={() => setHelp(true)}>
              {t('settings.about.help')}
            </button>
          </div>
          {result && <p className="hint" role="status">{result}</p>}
          {check?.updateAvailable && (
            <div className="field-row">
              <button className="btn" onClick={install}>
                {t('settings.about.install')}
              </button>
            </div>
          )}
          {error && <p className="error-text">{error}</p>}
        </div>
      )}
      {help && <HelpDialog onClose={() => setHelp(false)} />}
    </Section>
  );
}
