// Start-up: load the configuration and app info, then the start screen or the main window.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { call, errorText, on, type AppInfo, type Config } from '../bridge';
import { addNotice, dismissNotice, type Notice } from '../app/notices';
import { decideView, hasAccount, readLocalMode, withoutSession, writeLocalMode } from '../app/startup';
import {
  initialResources,
  kPdfFeature,
  onFeatureStatus,
  onResourceProgress,
  onResourcesReady,
  type ResourceStatus,
} from '../app/resources';
import { webStorage } from '../app/storage';
import { kDefaultLocale } from '../i18n';
import { NotifyContext, TextsContext, textsFor, type Notify } from './context';
import { MainFrame } from './MainFrame';
import { Notices } from './Notices';
import { StartScreen } from './StartScreen';

type Boot =
  | { view: 'loading' }
  | { view: 'failed'; error: string }
  | { view: 'start' | 'main'; config: Config; info: AppInfo | null };

const store = webStorage(typeof localStorage === 'undefined' ? undefined : localStorage);

export function App() {
  const [boot, setBoot] = useState<Boot>({ view: 'loading' });
  const [notices, setNotices] = useState<Notice[]>([]);
  const [attempt, setAttempt] = useState(0);

  const notify = useCallback<Notify>((kind, text, ttlMs) => {
    setNotices((list) => addNotice(list, kind, text, ttlMs));
  }, []);

  const locale = boot.view === 'start' || boot.view === 'main' ? boot.config.locale || kDefaultLocale : kDefaultLocale;
  const texts = useMemo(() => textsFor(locale), [locale]);
  // Event handlers below read the texts of the moment without being set up again.
  const textsNow = useRef(texts);
  textsNow.current = texts;

  useEffect(() => {
    let live = true;
    setBoot({ view: 'loading' });
    (async () => {
      const [config, info] = await Promise.allSettled([
        call('GetConfig'),
        call('GetAppInfo'),
      ]);
      if (!live) return;
      if (config.status === 'rejected') {
        setBoot({ view: 'failed', error: errorText(config.reason, textsNow.current.t, 'boot.configFailed') });
        return;
      }
      if (info.status === 'rejected') notify('error', errorText(info.reason, textsNow.current.t, 'boot.infoFailed'));
      const value = config.value ?? {};
      setBoot({
        view: decideView(value, readLocalMode(store)),
        config: value,
        info: info.status === 'fulfilled' ? info.value : null,
      });
    })();
    return () => {
      live = false;
    };
  }, [attempt, notify]);

  // Resource events can come before the main window shows (the splash hands over to it), so they
  // are followed from the start.
  const [resources, setResources] = useState<ResourceStatus>(initialResources);
  const refreshResources = useCallback(() => {
    call('FeatureResourcesStatus', kPdfFeature)
      .then((status) => setResources((prev) => onFeatureStatus(prev, status)))
      .catch(() => undefined); // the events still tell the story
  }, []);
  useEffect(() => {
    refreshResources();
    const offReady = on('velmdoc:resources-ready', (data) => {
      setResources((prev) => {
        const next = onResourcesReady(prev, data, textsNow.current.t);
        if (next.phase === 'degraded' && prev.phase !== 'degraded') notify('warning', next.error, 8000);
        return next;
      });
    });
    const offProgress = on('velmdoc:resource-progress', (data) =>
      setResources((prev) => {
        const next = onResourceProgress(prev, data);
        if (next.phase === 'failed' && prev.phase !== 'failed') {
          notify('error', next.error || textsNow.current.t('resources.installFailed'));
        }
        return next;
      }),
    );
    return () => {
      offReady();
      offProgress();
    };
  }, [notify, refreshResources]);
  const installResources = useCallback(() => {
    setResources({ phase: 'checking', percent: null, error: '' });
    call('EnsureFeatureResources', kPdfFeature)
      .then(() => setResources({ phase: 'ready', percent: null, error: '' }))
      .catch((err) => {
        const error = errorText(err, textsNow.current.t, 'resources.installFailed');
        setResources({ phase: 'failed', percent: null, error });
        notify('error', error);
      })
      .finally(refreshResources);
  }, [notify, refreshResources]);

  // Signing out elsewhere (token refresh refused, sign-out in settings) returns to the start screen.
  useEffect(
    () =>
      on('velmdoc:auth-changed', (data) => {
        if ((data as { loggedIn?: unknown } | null)?.loggedIn !== false) return;
        setBoot((b) =>
          b.view === 'start' || b.view === 'main'
            ? { ...b, view: 'start', config: withoutSession(b.config) }
            : b,
        );
      }),
    [],
  );

  const useOwnModels = () => {
    writeLocalMode(store, true);
    setBoot((b) => (b.view === 'start' ? { ...b, view: 'main' } : b));
  };
  const offerSignIn = () => {
    writeLocalMode(store, false);
    setBoot((b) => (b.view === 'main' ? { ...b, view: 'start' } : b));
  };

  let screen;
  switch (boot.view) {
    case 'loading':
      screen = (
        <div className="centered" role="status">
          <div className="spinner" aria-hidden="true" />
          <p className="muted">{texts.t('app.loading')}</p>
        </div>
      );
      break;
    case 'failed':
      screen = (
        <div className="centered" role="alert">
          <div className="failed-card">
            <h1>{texts.t('app.loadFailed')}</h1>
            <p className="muted">{texts.t('app.loadFailedHint')}</p>
            <p className="error-text">{boot.error}</p>
            <button className="btn primary" onClick={() => setAttempt((n) => n + 1)}>
              {texts.t('app.retry')}
            </button>
          </div>
        </div>
      );
      break;
    case 'start':
      screen = <StartScreen info={boot.info} config={boot.config} onUseOwnModels={useOwnModels} />;
      break;
    case 'main':
      screen = (
        <MainFrame
          signedIn={hasAccount(boot.config)}
          resources={resources}
          onInstallResources={installResources}
          onSignIn={offerSignIn}
        />
      );
      break;
  }

  return (
    <TextsContext.Provider value={texts}>
      <NotifyContext.Provider value={notify}>
        {screen}
        <Notices notices={notices} onDismiss={(id) => setNotices((l) => dismissNotice(l, id))} />
      </NotifyContext.Provider>
    </TextsContext.Provider>
  );
}
