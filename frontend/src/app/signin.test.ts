import { describe, expect, it } from 'vitest';
import {
  accountEmail,
  accountName,
  canSendCode,
  checkSendCode,
  checkSubmit,
  codeInput,
  consentToStore,
  policyAddresses,
  signInErrorText,
} from './signin';
import { translate } from '../i18n';

const zh = (key: string) => translate('zh-CN', key);

describe('sign-in checks', () => {
  it('refuse incomplete forms with the screen texts', () => {
    const cases: [Parameters<typeof checkSubmit>[0], { email: string; password: string; code: string }, string | null][] = [
      ['login', { email: '', password: 'x', code: '' }, '请输入邮箱和密码'],
      ['login', { email: '  ', password: 'x', code: '' }, '请输入邮箱和密码'],
      ['login', { email: 'a@b.c', password: '', code: '' }, '请输入邮箱和密码'],
      ['login', { email: 'a@b.c', password: 'x', code: '' }, null],
      ['register', { email: 'a@b.c', password: 'x', code: ' ' }, '请输入邮箱验证码'],
      ['register', { email: '', password: 'x', code: '123456' }, '请输入邮箱和密码'],
      ['register', { email: 'a@b.c', password: 'x', code: '123456' }, null],
    ];
    for (const [tab, form, want] of cases) expect(checkSubmit(tab, form, zh), JSON.stringify([tab, form])).toBe(want);
    expect(checkSendCode('  ', zh)).toBe('请先输入邮箱地址');
    expect(checkSendCode('a@b.c', zh)).toBeNull();
  });

  it('allow a code only for an address with an at sign and no running countdown', () => {
    expect(canSendCode('ab.c', 0)).toBe(false);
    expect(canSendCode('a@b.c', 0)).toBe(true);
    expect(canSendCode('a@b.c', 1)).toBe(false);
    expect(codeInput('12a3 45678')).toBe('123456');
  });
});

describe('sign-in errors', () => {
  it('map the gateway and flow messages to the screen texts', () => {
    const cases: [string, string][] = [
      ['email login: Invalid Email or Password', '邮箱或密码错误'],
      ['email register: email already registered', '该邮箱已注册，请切换到「登录」'],
      ['email register: user registered', '该邮箱已注册，请切换到「登录」'],
      ['email register: 邮箱已存在', '该邮箱已注册，请切换到「登录」'],
      ['oauth: access_denied', '您已取消登录'],
      ['登录超时，请重试', '登录超时，请重试'],
      ['email login: 服务器不可达，请检查网络连接', 'email login: 服务器不可达，请检查网络连接'],
    ];
    for (const [message, want] of cases) expect(signInErrorText(message, zh), message).toBe(want);
  });
});

describe('consent', () => {
  it('is stored once', () => {
    expect(consentToStore(undefined, 1700000000123)).toBe(1700000000123);
    expect(consentToStore(0, 1700000000123)).toBe(1700000000123);
    expect(consentToStore(1600000000000, 1700000000123)).toBeNull();
  });

  it('links sit beside the gateway, the gateway setting first', () => {
    expect(policyAddresses({ kestoApiUrl: ' https://k.example/ ', apiBaseURL: 'https://a.example' })).toEqual({
      terms: 'https://k.example/static/terms.html',
      privacy: 'https://k.example/static/privacy.html',
    });
    expect(policyAddresses({ kestoApiUrl: '', apiBaseURL: 'https://a.example' })?.terms).toBe(
      'https://a.example/static/terms.html',
    );
    expect(policyAddresses({})).toBeNull();
  });
});

describe('account name', () => {
  it('is the username, else the e-mail, else the fallback', () => {
    expect(accountName({ username: 'tester', email: 't@e.x' }, '个人账户')).toBe('tester');
    expect(accountName({ username: ' ', email: 't@e.x' }, '个人账户')).toBe('t@e.x');
    expect(accountName({}, '个人账户')).toBe('个人账户');
    expect(accountName(null, '个人账户')).toBe('个人账户');
    expect(accountEmail({ username: 'tester', email: 't@e.x' }, 'tester')).toBe('t@e.x');
    expect(accountEmail({ email: 't@e.x' }, 't@e.x')).toBe('');
  });
});
