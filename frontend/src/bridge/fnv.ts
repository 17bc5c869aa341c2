// 32-bit FNV-1a over the UTF-8 bytes of a text; the native registry derives method ids the same way.
export function fnv1a32(text: string): number {
  let hash = 0x811c9dc5;
  for (const byte of new TextEncoder().encode(text)) {
    hash ^= byte;
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash >>> 0;
}

export const kServiceName = 'App';

// "GetConfig" and "App.GetConfig" both name the method App.GetConfig.
export function qualify(method: string): string {
  return method.includes('.') ? method : `${kServiceName}.${method}`;
}

export function bareName(method: string): string {
  const prefix = `${kServiceName}.`;
  return method.startsWith(prefix) ? method.slice(prefix.length) : method;
}

// The numeric id of a bound method, for callById.
export function methodId(method: string): number {
  return fnv1a32(qualify(method));
}
