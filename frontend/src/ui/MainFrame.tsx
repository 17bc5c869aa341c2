// The main window: title bar, sidebar, top bar, content pane and context panel.
import { useCallback, useEffect, useState, type MouseEvent } from 'react';
import { on } from '../bridge';
import { firstSightOfCommandLineJob } from '../app/commandLineJobs';
import {
  back,
  canGoBack,
  canGoForward,
  current,
  forward,
  paneTitle,
  startHistory,
  visit,
  type Pane,
} from '../app/navigation';
import { canInstall, resourceLabel, type ResourceStatus } from '../app/resources';
import { isTitleBarControl } from '../app/titleDrag';
import { kJobUpdateEvent, PdfPane } from '../pdf/PdfPane';
import { ConversationPane } from '../conversation/ConversationPane';
import { ConversationList } from '../conversation/ConversationList';
import { WelcomePane } from '../conversation/WelcomePane';
import { useWorkspace, WorkspaceProvider } from '../conversation/workspace';
import { AccountMenu } from './AccountMenu';
import { useTexts } from './context';
import { Icon } from './Icon';
import { usePopover } from './usePopover';
import { useWindowChrome, WindowControls } from './WindowChrome';

export function MainFrame(props: Parameters<typeof Frame>[0]) {
  return (
    <WorkspaceProvider>
      <Frame {...props} />
    </WorkspaceProvider>
  );
}

function Frame({
  signedIn,
  resources,
  onInstallResources,
  onSignIn,
}: {
  signedIn: boolean;
  resources: ResourceStatus;
  onInstallResources: () => void;
  onSignIn: () => void;
}) {
  const { t } = useTexts();
  const [history, setHistory] = useState(() => startHistory({ kind: 'welcome' }));
  const [sidebarOpen, setSidebarOpen] = useState(true);
  const [contextOpen, setContextOpen] = useState(false);
  const pane = current(history);
  const go = useCallback((next: Pane) => setHistory((h) => visit(h, next)), []);
  // PDFs sent from the file manager or a terminal show up in the PDF pane.
  useEffect(() => {
    const seen = new Set<string>();
    return on(kJobUpdateEvent, (data) => {
      if (firstSightOfCommandLineJob(data, seen)) go({ kind: 'pdf' });
    });
  }, [go]);

  const { windowCall, dragHandlers } = useWindowChrome();
  // Double-clicking an empty part of the title bar toggles maximisation; dragging it moves the window.
  const onTitleDoubleClick = (e: MouseEvent) => {
    if (isTitleBarControl(e.target as Element)) return;
    windowCall('ToggleMaximise');
  };

  return (
    <div className={`frame ${sidebarOpen ? '' : 'sidebar-hidden'}`}>
      <header
        className="titlebar"
        onDoubleClick={onTitleDoubleClick}
        {...dragHandlers}
      >
        <div className="titlebar-brand">
          <span className="brand-mark small" aria-hidden="true">V</span>
          <span>Velmdoc</span>
        </div>
        <div className="titlebar-nav">
          <button
            className="icon-btn"
            aria-label={t('frame.toggleSidebar')}
            title={t('frame.toggleSidebar')}
            aria-pressed={sidebarOpen}
            onClick={() => setSidebarOpen((v) => !v)}
          >
            <Icon name="sidebar" />
          </button>
          <button
            className="icon-btn"
            aria-label={t('frame.back')}
            title={t('frame.back')}
            disabled={!canGoBack(history)}
            onClick={() => setHistory(back)}
          >
            <Icon name="back" />
          </button>
          <button
            className="icon-btn"
            aria-label={t('frame.forward')}
            title={t('frame.forward')}
            disabled={!canGoForward(history)}
            onClick={() => setHistory(forward)}
          >
            <Icon name="forward" />
          </button>
        </div>
        <WindowControls />
      </header>
      <div className="frame-body">
        {sidebarOpen && <Sidebar pane={pane} go={go} signedIn={signedIn} onSignIn={onSignIn} />}
        <main className="workspace">
          <TopBar
            pane={pane}
            go={go}
            resources={resources}
            onInstallResources={onInstallResources}
            contextOpen={contextOpen}
            toggleContext={() => setContextOpen((v) => !v)}
          />
          <div className="workspace-body">
            <section className="pane">
              {/* Always mounted: job updates and failure notices arrive whichever pane shows.
                  Settings has no models section yet, so the shortcut opens its first one. */}
              <PdfPane
                visible={pane.kind === 'pdf'}
                resources={resources}
                onInstallResources={onInstallResources}
                onOpenModelSettings={() => go({ kind: 'settings', section: 'general' })}
              />
              {pane.kind === 'welcome' && <WelcomePane onOpen={(id) => go({ kind: 'conversation', id })} />}
              {pane.kind === 'conversation' && <ConversationPane key={pane.id} id={pane.id} />}
              {pane.kind === 'settings' && <PaneView pane={pane} />}
            </section>
            {contextOpen && (
              <aside className="context-panel" aria-label={t('frame.contextPanel')}>
                <h3>{t('frame.contextPanel')}</h3>
                <p className="muted">{t('frame.contextEmpty')}</p>
              </aside>
            )}
          </div>
        </main>
      </div>
    </div>
  );
}

function Sidebar({
  pane,
  go,
  signedIn,
  onSignIn,
}: {
  pane: Pane;
  go: (p: Pane) => void;
  signedIn: boolean;
  onSignIn: () => void;
}) {
  const { t } = useTexts();
  const [searching, setSearching] = useState(false);
  const [query, setQuery] = useState('');

  return (
    <nav className="sidebar" aria-label="Velmdoc">
      <div className="sidebar-actions">
        <button className={`nav-item ${pane.kind === 'welcome' ? 'active' : ''}`} onClick={() => go({ kind: 'welcome' })}>
          <Icon name="plus" />
          <span>{t('frame.newChat')}</span>
        </button>
        <button className={`nav-item ${pane.kind === 'pdf' ? 'active' : ''}`} onClick={() => go({ kind: 'pdf' })}>
          <Icon name="pdf" />
          <span>{t('frame.pdf')}</span>
        </button>
        <button
          className={`nav-item ${searching ? 'active' : ''}`}
          aria-expanded={searching}
          onClick={() => {
            setSearching((v) => !v);
            setQuery('');
          }}
        >
          <Icon name="search" />
          <span>{t('frame.search')}</span>
        </button>
        {searching && (
          <input
            className="search-input"
            autoFocus
            type="search"
            value={query}
            placeholder={t('frame.searchPlaceholder')}
            onChange={(e) => setQuery(e.target.value)}
          />
        )}
      </div>
      <ConversationList query={query} pane={pane} go={go} />
      <AccountMenu signedIn={signedIn} go={go} onSignIn={onSignIn} />
    </nav>
  );
}

function TopBar({
  pane,
  go,
  resources,
  onInstallResources,
  contextOpen,
  toggleContext,
}: {
  pane: Pane;
  go: (p: Pane) => void;
  resources: ResourceStatus;
  onInstallResources: () => void;
  contextOpen: boolean;
  toggleContext: () => void;
}) {
  const { t } = useTexts();
  const workspace = useWorkspace();
  const conversationTitle =
    pane.kind === 'conversation' ? workspace.conversations.find((c) => c.id === pane.id)?.title : undefined;
  const menu = usePopover<HTMLDivElement>();
  // The popover shows what is installed and offers to install the rest.
  const resourcePop = usePopover<HTMLDivElement>();
  const tone =
    resources.phase === 'ready'
      ? 'ok'
      : resources.phase === 'failed'
        ? 'bad'
        : resources.phase === 'degraded' || resources.phase === 'missing'
          ? 'warn'
          : 'idle';

  return (
    <div className="topbar">
      <h2 className="topbar-title">{conversationTitle ?? paneTitle(pane, t)}</h2>
      <div className="topbar-tools">
        <div className="popover-anchor" ref={menu.ref}>
          <button
            className="icon-btn"
            aria-label={t('frame.menu')}
            title={t('frame.menu')}
            aria-expanded={menu.open}
            onClick={() => menu.setOpen((v) => !v)}
          >
            <Icon name="more" />
          </button>
          {menu.open && (
            <div className="popover right" role="menu">
              <button role="menuitem" className="menu-item" onClick={() => (menu.setOpen(false), go({ kind: 'welcome' }))}>
                <Icon name="plus" size={16} />
                <span>{t('frame.newChat')}</span>
              </button>
              <button
                role="menuitem"
                className="menu-item"
                onClick={() => (menu.setOpen(false), go({ kind: 'settings', section: 'general' }))}
              >
                <Icon name="gear" size={16} />
                <span>{t('frame.settings')}</span>
              </button>
            </div>
          )}
        </div>
        <button className="chip" title={t('frame.agentStatus')} onClick={() => go({ kind: 'settings', section: 'agent' })}>
          <Icon name="bot" size={16} />
          <span>Velmpilot</span>
        </button>
        <div className="popover-anchor" ref={resourcePop.ref}>
          <button
            className="chip"
            aria-expanded={resourcePop.open}
            title={resources.error || resourceLabel(resources, t)}
            onClick={() => resourcePop.setOpen((v) => !v)}
          >
            <span className={`dot ${tone}`} aria-hidden="true" />
            <span>{t('frame.resources')}</span>
            <span className="chip-detail">{resourceLabel(resources, t)}</span>
          </button>
          {resourcePop.open && (
            <div className="popover right resource-pop">
              <p className="pop-title">
                {t('frame.resources')} · {resourceLabel(resources, t)}
              </p>
              {resources.error && <p className="error-text">{resources.error}</p>}
              {resources.percent !== null && <progress className="resource-progress" value={resources.percent} max={100} />}
              {canInstall(resources) && (
                <button className="btn primary" onClick={onInstallResources}>
                  {t(resources.phase === 'failed' ? 'resources.reinstall' : 'resources.install')}
                </button>
              )}
            </div>
          )}
        </div>
        <button
          className="icon-btn"
          aria-label={t('frame.toggleContext')}
          title={t('frame.toggleContext')}
          aria-pressed={contextOpen}
          onClick={toggleContext}
        >
          <Icon name="panel" />
        </button>
      </div>
    </div>
  );
}

function PaneView({ pane }: { pane: Pane }) {
  const { t } = useTexts();
  const [icon, title, body] =
    pane.kind === 'settings'
      ? ['gear', t('panes.settingsTitle'), t('panes.settingsEmpty')]
      : ['chat', t('panes.welcomeTitle'), t('panes.welcomeEmpty')];
  return (
    <div className="empty-state">
      <div className="empty-icon">
        <Icon name={icon} size={28} />
      </div>
      <h3>{title}</h3>
      <p className="muted">{body}</p>
      <span className="tag">{t('app.comingSoon')}</span>
    </div>
  );
}

