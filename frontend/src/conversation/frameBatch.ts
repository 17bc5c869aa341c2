// Collects items and hands them over once per animation frame, so thousands of stream events
// cost one render each frame instead of one render each.
export function frameBatcher<T>(
  flush: (items: T[]) => void,
  schedule: (cb: () => void) => void = (cb) => requestAnimationFrame(() => cb()),
): (item: T) => void {
  let pending: T[] = [];
  let scheduled = false;
  return (item: T) => {
    pending.push(item);
    if (scheduled) return;
    scheduled = true;
    schedule(() => {
      const items = pending;
      pending = [];
      scheduled = false;
      flush(items);
    });
  };
}
