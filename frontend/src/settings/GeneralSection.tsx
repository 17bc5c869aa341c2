// Language, closing to the tray, launch at login (each stored at once) and quitting.
import { call, errorText } from '../bridge';
import { useNotify, useTexts } from '../ui/context';
import { useConfigSettings } from './saveConfig';
import { Section } from './Section';

const kLocales = ['zh-CN', 'en'];

export function GeneralSection() {
  const { t } = useTexts();
  const notify = useNotify();
  const { config: c, error, reload, save } = useConfigSettings((patch) => {
    if ('locale' in patch) window.dispatchEvent(new Event('velmdoc:config-updated'));
  });
  return (
    <Section title={t('settings.section.general')} error={error} onRetry={reload}>
      {c && (
        <div className="settings-card">
          <label className="field">
            <span>{t('settings.general.language')}</span>
            <select value={typeof c.locale === 'string' && c.locale ? c.locale : 'zh-CN'} onChange={(e) => save({ locale: e.target.value })}>
              {kLocales.map((l) => (
                <option key={l} value={l}>
                  {t(`settings.general.locale.${l}`)}
                </option>
              ))}
            </select>
          </label>
          <label className="check">
            <input type="checkbox" checked={c.closeToTray === true} onChange={(e) => save({ closeToTray: e.target.checked })} />
            {t('settings.general.closeToTray')}
          </label>
          <label className="check">
            <input type="checkbox" checked={c.launchAtLogin === true} onChange={(e) => save({ launchAtLogin: e.target.checked })} />
            {t('settings.general.launchAtLogin')}
          </label>
          <button className="btn danger" onClick={() => call('QuitApp').catch((err) => notify('error', errorText(err, t)))}>
            {t('settings.general.quit')}
          </button>
        </div>
      )}
    </Section>
  );
}
