// The account menu at the bottom of the sidebar. The account's profile, wallet balance and agent
// status arrive with the gateway and agent work; until then the entries lead to their settings.
import { call, errorText } from '../bridge';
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
  const name = t('account.fallbackName');
  const avatar = (
    <span className="avatar" aria-hidden="true">
      <Icon name="user" size={16} />
    </span>
  );
  const open = (section: SettingsSection) => {
    pop.setOpen(false);
    go({ kind: 'settings', section });
  };
  const quit = () => {
    pop.setOpen(false);
    call('QuitApp').catch((err) => notify('error', errorText(err)));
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
