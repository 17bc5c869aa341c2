import { describe, expect, it } from 'vitest';
import { translate } from '../i18n';
import { archivedEntries } from './archived';
import type { Conversation } from '../conversation/thread';
import { agentNextStep } from './agentStep';
import { entryLabel, pageButtons, signedAmount } from './ledger';
import { numberFields, tierOptions } from './pdfSettings';
import { applyCatalogModels, applyPreset, kPresets, matchingPreset, mergeModels, prepareForSave, presetModels, presets, presetsFor } from './presets';
import { catalogModels, kCatalogMaxAgeMs, loadCatalog } from './catalog';
import { searchSections } from './sections';

const zh = (key: string) => translate('zh-CN', key);
const preset = (id: string) => kPresets.find((p) => p.id === id)!;

describe('section search', () => {
  it.each([
    ['API', ['keys']],
    ['api', ['keys']],
    ['  ', ['profile', 'wallet', 'usage', 'keys', 'models', 'agent', 'general', 'pdf', 'archived', 'about']],
    ['PDF', ['pdf']],
    ['nothing like it', []],
  ])('%j finds %j', (query, ids) => {
    expect(searchSections(query, zh).map((s) => s.id)).toEqual(ids);
  });
});

describe('ledger', () => {
  it.each([
    [1, 5, [1, 2, 3, 4, 5]],
    [1, 7, [1, 2, 3, 4, 5, 6, 7]],
    [1, 8, [1, 2, 'gap', 8]],
    [5, 10, [1, 'gap', 4, 5, 6, 'gap', 10]],
    [2, 10, [1, 2, 3, 'gap', 10]],
    [10, 10, [1, 'gap', 9, 10]],
  ])('page %i of %i shows %j', (current, pages, want) => {
    expect(pageButtons(current, pages)).toEqual(want);
  });

  it.each([
    ['credit', 10, '+10.00'],
    ['debit', 0.0575, '-0.0575'],
    ['debit', -0.5, '-0.5000'],
    ['debit', 0, '-0.00'],
    ['refund', 1, '-1.00'],
  ])('%s %f reads %s', (direction, amount, want) => {
    expect(signedAmount({ direction, amount })).toBe(want);
  });

  it.each([
    ['model:velm-bright', 'usage', 'Velm Bright'],
    ['model:velm-next', 'usage', 'velm-next'],
    ['model:gpt-4o', 'usage', 'Velm AI'],
    ['', 'topup', 'topup'],
    ['manual grant', 'adjust', 'manual grant'],
  ])('%j labels as %s', (remark, bizType, want) => {
    expect(entryLabel({ remark, bizType }, zh)).toBe(want);
  });
});

describe('agent next step', () => {
  const ready = { state: 'ready', serviceState: 'running' };
  it.each([
    ['no runtime', null, null, 'install'],
    ['broken runtime', { state: 'broken' }, { loggedIn: true, hasApiKey: true }, 'repair'],
    ['runtime missing though signed in', { state: 'uninitialized' }, { loggedIn: true, hasApiKey: true }, 'install'],
    ['neither key nor session', ready, { loggedIn: false, hasApiKey: false }, 'signIn'],
    ['session without key', ready, { loggedIn: true, hasApiKey: false }, 'createKey'],
    ['key without session', { state: 'ready', serviceState: 'stopped' }, { loggedIn: false, hasApiKey: true }, 'start'],
    ['all there', ready, { loggedIn: true, hasApiKey: true }, 'ready'],
  ])('%s', (_name, status, session, want) => {
    expect(agentNextStep(status, session)).toBe(want);
  });
});

describe('presets', () => {
  it('offers a preset only for the uses it has an address and models for', () => {
    expect(presetsFor('agent').map((p) => p.id)).not.toContain('openai');
    expect(presetsFor('translation').map((p) => p.id)).not.toContain('anthropic');
  });

  it('choosing a preset turns the use on with its address, protocol, no key and its models', () => {
    const deepseek = preset('deepseek');
    const chosen = applyPreset({ agentApiKey: 'sk-old', agentCustom: false, agentProtocol: 'openai' }, 'agent', deepseek);
    expect(chosen).toMatchObject({
      agentCustom: true,
      agentBaseUrl: `${deepseek.host}/anthropic`,
      agentApiKey: '',
      agentModel: 'deepseek-v4-pro',
      agentProtocol: 'anthropic',
    });
    expect(matchingPreset({ ...chosen, agentBaseUrl: ` ${deepseek.host}/anthropic/ ` }, 'agent')?.id).toBe('deepseek');
  });

  it.each([
    ['no stored list: preset list plus the stored default', [], 'my-model', ['doubao-1.5-pro-32k', 'deepseek-v4-1-flash-261017', 'my-model'], 'my-model'],
    ['stored list kept, default not in it', [' a ', 'b', 'a'], 'zzz', ['a', 'b'], 'a'],
    ['stored list kept with its default', ['a', 'b'], 'b', ['a', 'b'], 'b'],
  ])('before saving: %s', (_name, list, model, wantList, wantModel) => {
    const cfg = {
      translationCustom: true,
      translationBaseUrl: 'https://ark.cn-beijing.volces.com/api/v3',
      translationModels: list,
      translationModel: model,
    };
    const saved = prepareForSave(cfg);
    expect(saved.translationModels).toEqual(wantList);
    expect(saved.translationModel).toBe(wantModel);
  });

  it('a custom service that matches no preset is saved as entered', () => {
    const cfg = { agentCustom: true, agentBaseUrl: 'http://127.0.0.1:9/v1', agentModels: [], agentModel: 'x' };
    expect(prepareForSave(cfg)).toEqual(cfg);
  });

  it('fetched models come after the listed ones, each once', () => {
    expect(mergeModels(['b', 'a'], ['a', ' c ', '', 'b', 'd'])).toEqual(['b', 'a', 'c', 'd']);
  });
});

describe('PDF settings', () => {
  const schema = numberFields(zh);
  const valid = { pdfTranslatorRequestTimeoutSec: 180, pdfTranslatorRequestConcurrency: 8, pdfTranslatorQPS: 20 };
  it.each([
    ['pdfTranslatorRequestTimeoutSec', 9, false],
    ['pdfTranslatorRequestTimeoutSec', 10, true],
    ['pdfTranslatorRequestTimeoutSec', 1800, true],
    ['pdfTranslatorRequestTimeoutSec', 1801, false],
    ['pdfTranslatorRequestConcurrency', 0, false],
    ['pdfTranslatorRequestConcurrency', 64, true],
    ['pdfTranslatorRequestConcurrency', 65, false],
    ['pdfTranslatorRequestConcurrency', 2.5, false],
    ['pdfTranslatorQPS', 0, false],
    ['pdfTranslatorQPS', 500, true],
    ['pdfTranslatorQPS', 'abc', false],
  ])('%s = %s accepted: %s', (field, value, ok) => {
    const parsed = schema.safeParse({ ...valid, [field]: value });
    expect(parsed.success).toBe(ok);
    if (!ok) expect(parsed.error?.issues[0].path).toEqual([field]);
  });

  it('names the range in its message', () => {
    const parsed = schema.safeParse({ ...valid, pdfTranslatorRequestTimeoutSec: 5 });
    expect(parsed.error?.issues[0].message).toBe('请输入 10 到 1800 之间的整数');
  });

  it('offers the OpenAI-speaking velm- models in tier order', () => {
    const models = [
      { modelKey: 'velm-genius', providerTypes: ['openai_compatible'] },
      { modelKey: 'velm-swift', providerTypes: ['anthropic', 'openai_compatible'] },
      { modelKey: ' velm-swift ', providerTypes: ['openai_compatible'] },
      { modelKey: 'velm-elite', providerTypes: ['anthropic'] },
      { modelKey: 'gpt-4o', providerTypes: ['openai_compatible'] },
      { modelKey: 'velm-bright', providerTypes: ['openai_compatible'] },
    ];
    expect(tierOptions(models)).toEqual(['velm-swift', 'velm-bright', 'velm-genius']);
  });
});

describe('archived conversations', () => {
  it('lists only archived ones, newest first, with their project title', () => {
    const conv = (id: string, archived: boolean, updatedAt: number, projectId = 'p1') =>
      ({ id, title: id.toUpperCase(), projectId, archived, updatedAt, contexts: [], contextPaths: [], sourceId: '', model: '', messages: [] }) as Conversation;
    const list = archivedEntries(
      [conv('old', true, 5), conv('active', false, 50), conv('new', true, 20, 'gone-project')],
      [{ id: 'p1', title: 'Thesis' }],
    );
    expect(list.map((e) => [e.id, e.title, e.project])).toEqual([
      ['new', 'NEW', ''],
      ['old', 'OLD', 'Thesis'],
    ]);
  });
});

describe('preset catalogue', () => {
  const model = (id: string, extra: Record<string, unknown> = {}) => ({ id, name: id.toUpperCase(), tool_call: true, release_date: '2026-01-01', modalities: { output: ['text'] }, ...extra });
  const doc = {
    deepseek: {
      models: {
        a: model('deepseek-v4-pro', { release_date: '2026-04-01' }),
        b: model('deepseek-v4-flash', { release_date: '2026-05-01' }),
        c: model('deepseek-chat', { tool_call: false }),
        d: model('deepseek-b', { release_date: '2026-04-01' }),
        e: model('text-embedding-x'),
        f: model('old-one', { status: 'deprecated' }),
        g: model('gone-one', { status: 'retired' }),
        h: model('image-only', { modalities: { output: ['image'] } }),
        i: model('Whisper-2'),
      },
    },
    openai: { models: {} },
  };

  it('keeps text models that are not retired or special, newest first, then by id', () => {
    expect(catalogModels(doc, 'deepseek').map((m) => [m.id, m.toolCalls])).toEqual([
      ['deepseek-b', true],
      ['deepseek-v4-pro', true],
      ['deepseek-chat', false],
    ]);
    expect(catalogModels(doc, 'openai')).toEqual([]);
    expect(catalogModels('not a document', 'deepseek')).toEqual([]);
  });

  it('asks at most hourly without credentials, and any failure keeps the shipped lists', async () => {
    const store = new Map<string, string>();
    const kv = { get: (k: string) => store.get(k) ?? null, set: (k: string, v: string) => void store.set(k, v), remove: (k: string) => void store.delete(k) };
    const asked: RequestInit[] = [];
    let answer: () => Promise<Response> = async () => new Response(JSON.stringify(doc));
    const fetchFn = (_: string, init?: RequestInit) => {
      asked.push(init ?? {});
      return answer();
    };
    const ids = ['deepseek', 'openai'];
    expect(await loadCatalog(kv, fetchFn, ids, 1_000, '')).toBeNull();
    expect(asked).toHaveLength(0);
    const first = await loadCatalog(kv, fetchFn, ids, 1_000, 'http://127.0.0.1:9/catalog.json');
    expect(Object.keys(first!)).toEqual(['deepseek']);
    expect(asked[0].credentials).toBe('omit');
    // Within the hour the kept lists answer; after it the document is asked for again.
    answer = async () => new Response('down', { status: 503 });
    expect(await loadCatalog(kv, fetchFn, ids, 1_000 + kCatalogMaxAgeMs - 1, 'http://127.0.0.1:9/catalog.json')).toEqual(first);
    expect(asked).toHaveLength(1);
    expect(await loadCatalog(kv, fetchFn, ids, 1_000 + kCatalogMaxAgeMs, 'http://127.0.0.1:9/catalog.json')).toBeNull();
    answer = () => Promise.reject(new TypeError('network'));
    expect(await loadCatalog(kv, fetchFn, ids, 1_000 + kCatalogMaxAgeMs, 'http://127.0.0.1:9/catalog.json')).toBeNull();
    expect(asked).toHaveLength(3);
  });

  it('a refreshed preset lists the catalogue models; others keep the shipped ones', () => {
    const shipped = presetsFor('translation').find((p) => p.id === 'openai')!.models;
    applyCatalogModels({ deepseek: catalogModels(doc, 'deepseek') });
    try {
      expect(presetModels(presets().find((p) => p.id === 'deepseek')!, 'agent')).toEqual(['deepseek-v4-pro', 'deepseek-b']);
      expect(presets().find((p) => p.id === 'openai')!.models).toEqual(shipped);
    } finally {
      applyCatalogModels({});
    }
  });
});
