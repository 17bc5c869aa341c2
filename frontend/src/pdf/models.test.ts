import { describe, expect, it } from 'vitest';
import { asCatalog, shownModel } from './models';

describe('translation model catalogue', () => {
  it.each([
    ['a gateway catalogue', { models: ['velm-swift', 'velm-bright'], defaultModel: 'velm-bright', custom: false },
      { models: ['velm-swift', 'velm-bright'], defaultModel: 'velm-bright', custom: false }],
    ['junk entries dropped', { models: ['m', 3, '', null], defaultModel: 'm', custom: true },
      { models: ['m'], defaultModel: 'm', custom: true }],
    ['no list', { defaultModel: 'm' }, null],
    ['not an object', 'velm-swift', null],
  ])('reads %s', (_name, input, want) => {
    expect(asCatalog(input)).toEqual(want);
  });

  it.each([
    ['the chosen model while offered', ['velm-swift', 'velm-bright'], 'velm-bright', 'velm-bright'],
    ['nothing once the chosen model disappeared', ['velm-swift'], 'velm-bright', ''],
  ])('shows %s', (_name, models, chosen, want) => {
    expect(shownModel({ models, defaultModel: chosen, custom: false })).toBe(want);
  });
});
