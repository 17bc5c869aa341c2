// Cases of the page/registry agreement check, verified by the type checker (nothing runs).
import type { Disagreeing } from './methods';

type Bound = {
  'App.Open': { args: [string, (string[] | null)?]; result: string };
  'App.Get': { args: []; result: unknown };
};
type Expect<T extends true> = T;
type Same<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false;
type Check<Page> = Disagreeing<Page, Bound>;

export type AgreementCases = [
  Expect<Same<Check<{ Open: { args: [string]; result: string } }>, never>>,
  Expect<Same<Check<{ Open: { args: [string, string[]]; result: string } }>, never>>,
  Expect<Same<Check<{ Open: { args: [string, null]; result: string } }>, never>>,
  // A record the native side returns as raw JSON takes the page's shape.
  Expect<Same<Check<{ Get: { args: []; result: { a: string } } }>, never>>,
  Expect<Same<Check<{ Open: { args: [number]; result: string } }>, 'Open'>>,
  Expect<Same<Check<{ Open: { args: []; result: string } }>, 'Open'>>,
  Expect<Same<Check<{ Open: { args: [string, string[], string]; result: string } }>, 'Open'>>,
  Expect<Same<Check<{ Open: { args: [string]; result: number } }>, 'Open'>>,
  Expect<Same<Check<{ Get: { args: [string]; result: unknown } }>, 'Get'>>,
  Expect<Same<Check<{ Gone: { args: []; result: null } }>, 'Gone'>>,
];
