// The signed-in account: its name, its e-mail or user number, and signing out.
import { call, errorText } from '../bridge';
import { fill } from '../i18n';
import { useNotify, useTexts } from '../ui/context';
import { Section } from './Section';
import { useLoad } from './useLoad';

interface Profile {
  id?: number;
  username?: string;
  email?: string;
}

export function ProfileSection() {
  const { t } = useTexts();
  const notify = useNotify();
  const profile = useLoad(() => call('GetKESTOProfile') as Promise<Profile>);
  const signOut = () =>
    call('LogoutKESTO')
      .then(() => window.location.reload())
      .catch((err) => notify('error', errorText(err, t)));
  const p = profile.value;
  return (
    <Section title={t('settings.section.profile')} error={profile.error} onRetry={profile.reload}>
      {profile.error && (
        <p className="hint">
          {t('settings.profile.signInAgain')}{' '}
          <button className="btn" onClick={signOut}>
            {t('settings.profile.signOutAndIn')}
          </button>
        </p>
      )}
      {p && (
        <div className="settings-card">
          <div className="settings-row">
            <span className="muted">{t('settings.profile.name')}</span>
            <strong>{p.username || t('account.fallbackName')}</strong>
          </div>
          <div className="settings-row">
            <span className="muted">{t('settings.profile.contact')}</span>
            <span>{p.email || fill(t('settings.profile.userNumber'), { id: p.id ?? 0 })}</span>
          </div>
          <button className="btn" onClick={signOut}>
            {t('settings.profile.signOut')}
          </button>
        </div>
      )}
    </Section>
  );
}
