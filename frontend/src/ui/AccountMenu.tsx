// The account menu at the bottom of the sidebar: the signed-in account's name and e-mail (its
// profile is read each time the menu opens), sign-out, and the entries leading to settings.
import { useEffect, useState } from 'react';
import { call, errorText } from '../bridge';
import { accountEmail, accountName } from '../app/signin';
import type { Pane, SettingsSection } from '../app/navigation';
import { useNotify, useTexts } from './context';
import { AgentStatusEntry } from './AgentStatusEntry';
import { Icon } from './Icon';
import { usePopover } from './usePopover';

export function AccountMenu({
  signedIn,
  go,
  onSignIn,
}: {
  signedIn: boolean;
  go: (p: Pane) => void;
  onSignIn: () => void;
}) {
  const { t } = useTexts();
  const notify = useNotify();
  const pop = usePopover<HTMLDivElement>();
  const [profile, setProfile] = useState<unknown>(null);
  const [profileError, setProfileError] = useState('');
  const loadProfile = () => {
    call('GetKESTOProfile')
      .then((p) => {
        setProfile(p);
        setProfileError('');
      })
      .catch((err) => setProfileError(errorText(err, t)));
  };
  useEffect(() => {
    if (signedIn && (pop.open || profile === null)) loadProfile();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [signedIn, pop.open]);
  const name = signedIn ? accountName(profile, t('account.fallbackName')) : t('account.fallbackName');
  const email = signedIn ? accountEmail(profile, name) : '';
  const avatar = (
    <span className="avatar" aria-hidden="true">
      <Icon name="user" size={16} />
    </span>
  );
  const open = (section: SettingsSection) => {
    pop.setOpen(false);
    go({ kind: 'settings', section });
  };
  const signOut = () => {
    pop.setOpen(false);
    call('LogoutKESTO')
      .then(() => window.location.reload())
      .catch((err) => notify('error', errorText(err, t)));
  };
  const quit = () => {
    pop.setOpen(false);
    call('QuitApp').catch((err) => notify('error', errorText(err, t)));
  };
  return (
    <div className="account" ref={pop.ref}>
      {pop.open && (
        <div className="popover up account-menu" role="menu">
          <div className="account-head">
            {avatar}
            <div>
              <div className="account-name">{name}</div>
              {!signedIn && <div className="muted small">{t('account.notSignedIn')}</div>}
              {signedIn && email && <div className="muted small account-email">{email}</div>}
              {signedIn && profileError && (
                <div className="small error-text">
                  {profileError}{' '}
                  <button className="link-btn" onClick={loadProfile}>
                    {t('app.retry')}
                  </button>
                </div>
              )}
            </div>
          </div>
          {signedIn && <MenuItem icon="chart" label={t('account.usage')} onClick={() => open('usage')} />}
          <AgentStatusEntry onOpen={() => open('agent')} />
          {signedIn && <MenuItem icon="user" label={t('account.profile')} onClick={() => open('profile')} />}
          <MenuItem icon="archive" label={t('account.archived')} onClick={() => open('archived')} />
          <MenuItem icon="gear" label={t('account.settings')} onClick={() => open('general')} />
          {!signedIn && (
            <MenuItem
              icon="login"
              label={t('account.signIn')}
              onClick={() => {
                pop.setOpen(false);
                onSignIn();
              }}
            />
          )}
          <div className="menu-sep" />
          {signedIn && <MenuItem icon="logout" label={t('account.signOut')} onClick={signOut} />}
          <MenuItem icon="power" label={t('account.quit')} onClick={quit} />
        </div>
      )}
      <button className="account-button" aria-expanded={pop.open} onClick={() => pop.setOpen((v) => !v)}>
        {avatar}
        <span className="account-name">{name}</span>
        <Icon name="more" size={16} />
      </button>
    </div>
  );
}

function MenuItem({ icon, label, onClick }: { icon: string; label: string; onClick: () => void }) {
  return (
    <button role="menuitem" className="menu-item" onClick={onClick}>
      <Icon name={icon} size={16} />
      <span>{label}</span>
    </button>
  );
}
