import { describe, expect, it } from 'vitest';
import { createTitleDrag } from './titleDrag';

// An element inside the given ancestors (innermost first), as far as `closest` can tell.
function inside(...ancestors: string[]): Element {
  return {
    closest: (selectors: string) =>
      ancestors.some((a) => selectors.split(',').map((s) => s.trim()).includes(a)) ? {} : null,
  } as unknown as Element;
}

describe('title bar drag', () => {
  const cases: {
    name: string;
    target: Element | null;
    button: number;
    steps: ('move-held' | 'move-free' | 'up')[];
    moves: number;
  }[] = [
    { name: 'press on empty bar then move', target: inside('header'), button: 0, steps: ['move-held'], moves: 1 },
    { name: 'press inside a button icon', target: inside('path', 'svg', 'button', 'header'), button: 0, steps: ['move-held'], moves: 0 },
    { name: 'press on a role=button element', target: inside('[role="button"]', 'header'), button: 0, steps: ['move-held'], moves: 0 },
    { name: 'secondary button', target: inside('header'), button: 2, steps: ['move-held'], moves: 0 },
    { name: 'click without moving', target: inside('header'), button: 0, steps: ['up', 'move-held'], moves: 0 },
    { name: 'button already released', target: inside('header'), button: 0, steps: ['move-free', 'move-held'], moves: 0 },
    { name: 'one move per press', target: inside('header'), button: 0, steps: ['move-held', 'move-held'], moves: 1 },
  ];
  it.each(cases)('$name', ({ target, button, steps, moves }) => {
    let started = 0;
    const drag = createTitleDrag(() => started++);
    drag.down({ button, target });
    for (const step of steps) {
      if (step === 'up') drag.up();
      else drag.move({ buttons: step === 'move-held' ? 1 : 0 });
    }
    expect(started).toBe(moves);
  });
});
