import { describe, expect, it } from 'vitest';
import { firstSightOfCommandLineJob } from './commandLineJobs';

describe('firstSightOfCommandLineJob', () => {
  it('answers once per job queued from the command line', () => {
    const seen = new Set<string>();
    const cases: Array<[unknown, boolean]> = [
      [{ id: 'a', status: 'queued', clientRequestId: 'velmdoc-translate-0f' }, true],
      [{ id: 'a', status: 'analyzing', clientRequestId: 'velmdoc-translate-0f' }, false],
      [{ id: 'b', status: 'queued', clientRequestId: 'other-program' }, false],
      [{ id: 'c', status: 'queued' }, false],
      [{ id: 'd', status: 'queued', clientRequestId: 'velmdoc-translate-1a' }, true],
      [null, false],
      ['velmdoc-translate-', false],
    ];
    for (const [data, want] of cases) {
      expect(firstSightOfCommandLineJob(data, seen), JSON.stringify(data)).toBe(want);
    }
  });
});
