// The splash page's two buttons. The native side may not take calls the instant the page shows,
// so an action waits for the bridge (every 50 ms, at most 50 tries); a call the shell refuses
// falls back to the page event the shell routes to the same operation.
import type { PageEvent } from '../bridge/events';

export const kRetryEveryMs = 50;
export const kMaxTries = 50;

export type SplashAction = 'retry' | 'enter';
type SplashMethod = 'RetryResources' | 'EnterAnyway';

export const kActions: Record<SplashAction, { method: SplashMethod; event: PageEvent }> = {
  retry: { method: 'RetryResources', event: 'splash:retry' },
  enter: { method: 'EnterAnyway', event: 'splash:enter' },
};

export interface SplashDeps {
  ready(): boolean;
  call(method: SplashMethod): Promise<unknown>;
  emit(event: PageEvent): Promise<void>;
  later(fn: () => void, ms: number): void;
}

// Resolves true once the action reached the native side, false when it never could.
export function runSplashAction(action: SplashAction, deps: SplashDeps): Promise<boolean> {
  const { method, event } = kActions[action];
  return new Promise((resolve) => {
    let tries = 0;
    const attempt = () => {
      tries++;
      if (!deps.ready()) {
        if (tries >= kMaxTries) resolve(false);
        else deps.later(attempt, kRetryEveryMs);
        return;
      }
      deps.call(method).then(
        () => resolve(true),
        () =>
          deps.emit(event).then(
            () => resolve(true),
            () => resolve(false),
          ),
      );
    };
    attempt();
  });
}
