// The sign-in form of the start screen: e-mail log-in and registration, the browser sign-ins,
// and the consent that gates both submit buttons. Any successful sign-in reloads the page.
import { useEffect, useState } from 'react';
import { call, errorText, type Config } from '../bridge';
import {
  canSendCode,
  checkSendCode,
  checkSubmit,
  codeInput,
  consentToStore,
  kCodeCountdownSeconds,
  policyAddresses,
  signInErrorText,
  type SignInTab,
} from '../app/signin';
import { useTexts } from './context';

type Busy = null | 'submit' | 'code' | 'google' | 'gateway';

function Field(props: {
  label: string;
  name: string;
  type: string;
  autoComplete: string;
  value: string;
  placeholder: string;
  onChange: (value: string) => void;
}) {
  return (
    <label className="field">
      <span>{props.label}</span>
      <input
        type={props.type}
        name={props.name}
        autoComplete={props.autoComplete}
        value={props.value}
        placeholder={props.placeholder}
        onChange={(e) => props.onChange(e.target.value)}
      />
    </label>
  );
}

function reload() {
  window.location.reload();
}

export function SignInForm({ config }: { config: Config }) {
  const { t } = useTexts();
  const [tab, setTab] = useState<SignInTab>('login');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  const [consent, setConsent] = useState(consentToStore(config.privacyPolicyAcceptedAt, 1) === null);
  const [secondsLeft, setSecondsLeft] = useState(0);
  const [busy, setBusy] = useState<Busy>(null);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');

  useEffect(() => {
    if (secondsLeft <= 0) return;
    const timer = setTimeout(() => setSecondsLeft((s) => s - 1), 1000);
    return () => clearTimeout(timer);
  }, [secondsLeft]);

  const fail = (err: unknown) => setError(signInErrorText(errorText(err, t), t));

  const tickConsent = async (on: boolean) => {
    setConsent(on);
    if (!on) return;
    try {
      const fresh = await call('GetConfig');
      const at = consentToStore(fresh.privacyPolicyAcceptedAt, Date.now());
      if (at !== null) await call('SaveConfig', { ...fresh, privacyPolicyAcceptedAt: at });
    } catch (err) {
      setError(errorText(err, t));
    }
  };

  const submit = async () => {
    setError('');
    const problem = checkSubmit(tab, { email, password, code }, t);
    if (problem) return setError(problem);
    setBusy('submit');
    try {
      if (tab === 'login') await call('EmailLogin', email.trim(), password);
      else await call('RegisterEmail', email.trim(), password, code.trim());
      reload();
    } catch (err) {
      fail(err);
    } finally {
      setBusy(null);
    }
  };

  const sendCode = async () => {
    setError('');
    setNotice('');
    const problem = checkSendCode(email, t);
    if (problem) return setError(problem);
    setBusy('code');
    try {
      await call('SendEmailCode', email.trim());
      setSecondsLeft(kCodeCountdownSeconds);
      setNotice(t('signin.codeSent'));
    } catch (err) {
      fail(err);
    } finally {
      setBusy(null);
    }
  };

  // Pending until the browser flow ends: the callback, a cancel on the page, or the time-out.
  const browser = async (which: 'google' | 'gateway') => {
    setError('');
    setBusy(which);
    try {
      await call(which === 'google' ? 'StartGoogleLogin' : 'StartKESTOLogin');
      reload();
    } catch (err) {
      fail(err);
    } finally {
      setBusy(null);
    }
  };

  const policies = policyAddresses(config);
  const openPolicy = (url: string | undefined) => {
    if (url) call('OpenURL', url).catch((err) => setError(errorText(err, t)));
  };
  const switchTab = (next: SignInTab) => {
    setTab(next);
    setError('');
    setNotice('');
  };
  const browserPending = busy === 'google' || busy === 'gateway';

  return (
    <form
      className="signin"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <div className="tabs" role="tablist">
        {(['login', 'register'] as const).map((name) => (
          <button
            key={name}
            type="button"
            role="tab"
            aria-selected={tab === name}
            className={tab === name ? 'tab active' : 'tab'}
            onClick={() => switchTab(name)}
          >
            {t(`signin.tab.${name}`)}
          </button>
        ))}
      </div>
      <Field
        label={t('signin.email')}
        name="email"
        type="email"
        autoComplete="email"
        value={email}
        placeholder="name@example.com"
        onChange={setEmail}
      />
      {tab === 'register' && (
        <label className="field">
          <span>{t('signin.code')}</span>
          <div className="field-row">
            <input
              name="code"
              inputMode="numeric"
              autoComplete="one-time-code"
              maxLength={6}
              value={code}
              placeholder={t('signin.codePlaceholder')}
              onChange={(e) => setCode(codeInput(e.target.value))}
            />
            <button
              type="button"
              className="btn code-btn"
              disabled={!canSendCode(email, secondsLeft) || busy !== null}
              onClick={() => void sendCode()}
            >
              {secondsLeft > 0 ? t('signin.resendIn').replace('{seconds}', String(secondsLeft)) : t('signin.sendCode')}
            </button>
          </div>
        </label>
      )}
      <Field
        label={t('signin.password')}
        name="password"
        type="password"
        autoComplete={tab === 'login' ? 'current-password' : 'new-password'}
        value={password}
        placeholder={tab === 'register' ? t('signin.passwordHint') : ''}
        onChange={setPassword}
      />
      <label className="consent">
        <input type="checkbox" name="consent" checked={consent} onChange={(e) => void tickConsent(e.target.checked)} />
        <span>
          {t('signin.consent')}
          <button type="button" className="link-btn" onClick={() => openPolicy(policies?.terms)}>
            {t('signin.terms')}
          </button>
          {t('signin.and')}
          <button type="button" className="link-btn" onClick={() => openPolicy(policies?.privacy)}>
            {t('signin.privacy')}
          </button>
        </span>
      </label>
      {error && (
        <p className="error-text" role="alert">
          {error}
        </p>
      )}
      {!error && notice && <p className="hint">{notice}</p>}
      <button type="submit" className="btn primary wide" disabled={!consent || busy !== null}>
        {busy === 'submit' ? t('signin.working') : t(tab === 'login' ? 'signin.submitLogin' : 'signin.submitRegister')}
      </button>
      <div className="divider">
        <span>{t('signin.otherWays')}</span>
      </div>
      <div className="browser-signin">
        <button type="button" className="btn" disabled={busy === 'submit' || busy === 'code'} onClick={() => void browser('google')}>
          Google
        </button>
        <button type="button" className="btn" disabled={busy === 'submit' || busy === 'code'} onClick={() => void browser('gateway')}>
          {t('signin.gatewayAccount')}
        </button>
      </div>
      {browserPending && (
        <p className="hint" role="status">
          {t('signin.browserPending')}
        </p>
      )}
    </form>
  );
}
