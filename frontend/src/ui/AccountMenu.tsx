// The account menu at the bottom of the sidebar. Profile, wallet and agent status are loaded
// together each time it opens; whatever fails shows as unavailable with one retry.
import { useCallback, useEffect, useState } from 'react';
import { call, errorText } from '../bridge';
import {
  accountName,
  agentText,
  anyFailed,
  load,
  walletText,
  type AgentStatus,
  type Profile,
  type Section,
  type WalletSummary,
} from '../app/account';
import type { Pane, SettingsSection } from '../app/navigation';
import { useNotify, useTexts } from './context';
import { Icon } from './Icon';
import { usePopover } from './usePopover';

interface Loaded {
  profile: Section<Profile> | null;
  wallet: Section<WalletSummary> | null;
  agent: Section<AgentStatus> | null;
}

const text = (err: unknown) => errorText(err, '暂不可用');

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
  const [loaded, setLoaded] = useState<Loaded>({ profile: null, wallet: null, agent: null });

  const refresh = useCallback(async () => {
    const loading = { state: 'loading' } as const;
    setLoaded({ profile: signedIn ? loading : null, wallet: signedIn ? loading : null, agent: loading });
    const [profile, wallet, agent] = await Promise.all([
      signedIn ? load(() => call<Profile>('GetKESTOProfile'), text) : Promise.resolve(null),
      signedIn ? load(() => call<WalletSummary>('GetKESTOWalletSummary'), text) : Promise.resolve(null),
      load(() => call<AgentStatus>('AgentStatus'), text),
    ]);
    setLoaded({ profile, wallet, agent });
  }, [signedIn]);

  // Once on mount, so the sidebar shows the account's name, and again on every opening.
  useEffect(() => {
    void refresh();
  }, [refresh]);
  useEffect(() => {
    if (pop.open) void refresh();
  }, [pop.open, refresh]);

  const profile = loaded.profile?.state === 'ok' ? loaded.profile.value : null;
  const name = signedIn ? accountName(profile) : t('account.fallbackName');
  const avatar = (
    <span className="avatar" aria-hidden="true">
      {profile && name !== t('account.fallbackName') ? name.slice(0, 1).toUpperCase() : <Icon name="user" size={16} />}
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
  const failures = [loaded.profile, loaded.wallet, loaded.agent]
    .filter((s): s is { state: 'failed'; error: string } => s?.state === 'failed')
    .map((s) => s.error);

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
          {anyFailed(loaded.profile, loaded.wallet, loaded.agent) && (
            <div className="account-failed" role="alert">
              <span title={[...new Set(failures)].join('\n')}>{t('account.loadPartialFailed')}</span>
              <button className="link-btn" onClick={() => void refresh()}>
                {t('account.retry')}
              </button>
            </div>
          )}
          {signedIn && (
            <MenuItem icon="chart" label={t('account.usage')} detail={walletText(loaded.wallet)} onClick={() => open('usage')} />
          )}
          <MenuItem icon="bot" label={t('account.agentStatus')} detail={agentText(loaded.agent)} onClick={() => open('agent')} />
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

function MenuItem({
  icon,
  label,
  detail,
  onClick,
}: {
  icon: string;
  label: string;
  detail?: string;
  onClick: () => void;
}) {
  return (
    <button role="menuitem" className="menu-item" onClick={onClick}>
      <Icon name={icon} size={16} />
      <span>{label}</span>
      {detail !== undefined && <span className="menu-detail">{detail}</span>}
    </button>
  );
}
