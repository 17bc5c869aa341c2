// The settings workspace: its own navigation with a search over section names, "back to the
// workbench", and the chosen section.
import { useState, type ReactNode } from 'react';
import type { Pane, SettingsSection } from '../app/navigation';
import { useTexts } from '../ui/context';
import { AboutSection } from './AboutSection';
import { AgentSection } from './AgentSection';
import { ApiKeysSection } from './ApiKeysSection';
import { ArchivedSection } from './ArchivedSection';
import { GeneralSection } from './GeneralSection';
import { ModelsSection } from './ModelsSection';
import { PdfSection } from './PdfSection';
import { ProfileSection } from './ProfileSection';
import { searchSections, sectionName } from './sections';
import { UsageSection } from './UsageSection';
import { WalletSection } from './WalletSection';
import './settings.css';

export function SettingsWorkspace({
  section,
  go,
  onSignIn,
}: {
  section: SettingsSection;
  go: (p: Pane) => void;
  onSignIn: () => void;
}) {
  const { t } = useTexts();
  const [query, setQuery] = useState('');
  const found = searchSections(query, t);
  const open = (id: SettingsSection) => go({ kind: 'settings', section: id });
  const body: Record<SettingsSection, () => ReactNode> = {
    profile: () => <ProfileSection />,
    wallet: () => <WalletSection />,
    usage: () => <UsageSection />,
    keys: () => <ApiKeysSection />,
    models: () => <ModelsSection />,
    agent: () => <AgentSection onSignIn={onSignIn} openKeys={() => open('keys')} />,
    general: () => <GeneralSection />,
    pdf: () => <PdfSection />,
    archived: () => <ArchivedSection openAgent={() => open('agent')} />,
    about: () => <AboutSection />,
  };
  return (
    <div className="settings">
      <nav className="settings-nav" aria-label={t('frame.settings')}>
        <button className="btn settings-back" onClick={() => go({ kind: 'welcome' })}>
          {t('settings.back')}
        </button>
        <input
          className="search-input"
          type="search"
          placeholder={t('settings.search')}
          aria-label={t('settings.search')}
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && found.length > 0) open(found[0].id);
          }}
        />
        {(['account', 'settings'] as const).map((group) => {
          const entries = found.filter((s) => s.group === group);
          if (entries.length === 0) return null;
          return (
            <div key={group} className="settings-group">
              <p className="section-label">{t(`settings.group.${group}`)}</p>
              {entries.map((s) => (
                <button
                  key={s.id}
                  className={`nav-item ${s.id === section ? 'active' : ''}`}
                  aria-current={s.id === section ? 'page' : undefined}
                  onClick={() => open(s.id)}
                >
                  {sectionName(s.id, t)}
                </button>
              ))}
            </div>
          );
        })}
        {found.length === 0 && <p className="muted small">{t('settings.noMatch')}</p>}
      </nav>
      <div className="settings-body">{body[section]()}</div>
    </div>
  );
}
