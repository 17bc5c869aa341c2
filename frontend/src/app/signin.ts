// The sign-in screen's rules: what is checked before a call, how failures read, the code
// countdown, the one-time consent and the account's display name.
import type { Translate } from '../i18n';

export type SignInTab = 'login' | 'register';

export const kCodeCountdownSeconds = 60;


export interface SignInForm {
  email: string;
  password: string;
  code: string;
}

// The code button is usable once the address has an at sign and no countdown runs.
export function canSendCode(email: string, secondsLeft: number): boolean {
  return email.includes('@') && secondsLeft <= 0;
}

// The message to show instead of calling, or null when the call may go.
export function checkSendCode(email: string, t: Translate): string | null {
  return email.trim() === '' ? t('signin.needEmailForCode') : null;
}

export function checkSubmit(tab: SignInTab, form: SignInForm, t: Translate): string | null {
  if (form.email.trim() === '' || form.password === '') return t('signin.needEmailAndPassword');
  if (tab === 'register' && form.code.trim() === '') return t('signin.needCode');
  return null;
}

// Keeps the digits of a typed code, at most six.
export function codeInput(text: string): string {
  return text.replace(/\D/g, '').slice(0, 6);
}

// How a failed sign-in reads on the screen. The gateway answers in English or Chinese.
export function signInErrorText(message: string, t: Translate): string {
  if (/invalid email or password/i.test(message)) return t('signin.wrongCredentials');
  if (/already|registered|存在/.test(message)) return t('signin.alreadyRegistered'); // protocol value: the gateway's "exists"
  if (message.includes('access_denied')) return t('signin.cancelled');
  return message;
}

// The time to store when the consent box is ticked: now, unless one is stored already.
export function consentToStore(storedAt: unknown, nowMs: number): number | null {
  return typeof storedAt === 'number' && storedAt > 0 ? null : nowMs;
}

// The account's name: username, else e-mail, else the fallback.
export function accountName(profile: unknown, fallback: string): string {
  if (profile === null || typeof profile !== 'object') return fallback;
  const { username, email } = profile as { username?: unknown; email?: unknown };
  for (const value of [username, email]) {
    if (typeof value === 'string' && value.trim() !== '') return value.trim();
  }
  return fallback;
}

// The e-mail shown under the name, when it is not the name already.
export function accountEmail(profile: unknown, name: string): string {
  if (profile === null || typeof profile !== 'object') return '';
  const email = (profile as { email?: unknown }).email;
  return typeof email === 'string' && email.trim() !== name ? email.trim() : '';
}

// Where the user agreement and the privacy policy live: beside the gateway's sign-in page.
export function policyAddresses(config: { kestoApiUrl?: unknown; apiBaseURL?: unknown }): {
  terms: string;
  privacy: string;
} | null {
  const base = [config.kestoApiUrl, config.apiBaseURL].find(
    (v): v is string => typeof v === 'string' && v.trim() !== '',
  );
  if (!base) return null;
  const root = base.trim().replace(/\/+$/, '');
  return { terms: `${root}/static/terms.html`, privacy: `${root}/static/privacy.html` };
}
