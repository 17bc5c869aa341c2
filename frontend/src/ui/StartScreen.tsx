// Shown while no account is signed in: the brand panel, the sign-in form, and the way in
// without an account.
import type { AppInfo, Config } from '../bridge';
import { useTexts } from './context';
import { SignInForm } from './SignInForm';
import { useWindowChrome, WindowControls } from './WindowChrome';

export function Brand() {
  return (
    <div className="brand">
      <span className="brand-mark" aria-hidden="true">V</span>
      <span className="brand-name">Velmdoc</span>
    </div>
  );
}

export function StartScreen({
  info,
  config,
  onUseOwnModels,
}: {
  info: AppInfo | null;
  config: Config;
  onUseOwnModels: () => void;
}) {
  const { t, list } = useTexts();
  const { dragHandlers } = useWindowChrome();
  return (
    <div className="start">
      <WindowControls className="floating" />
      <section className="start-brand" {...dragHandlers}>
        <Brand />
        <div className="start-pitch">
          <h1>{t('app.tagline')}</h1>
          <ul>
            {list('start.features').map((line) => (
              <li key={line}>{line}</li>
            ))}
          </ul>
        </div>
        <p className="start-version">{info?.version ? `Velmdoc ${info.version}` : 'Velmdoc'}</p>
      </section>
      <section className="start-form">
        <div className="start-card">
          <h2>{t('start.signInTitle')}</h2>
          <SignInForm config={config} />
          <button className="btn wide" onClick={onUseOwnModels}>
            {t('start.localEntry')}
          </button>
          <p className="hint">{t('start.localHint')}</p>
        </div>
      </section>
    </div>
  );
}
