// The splash window's page. The native side sets #progress's width and toggles #actions' "visible"
// class; this script fills in the texts and wires the two buttons.
import { bridge } from '../bridge';
import { runSplashAction, type SplashAction } from './actions';
import { applyTexts, splashLocale, splashTexts, type TextTarget } from './texts';
import './splash.css';

const t = splashTexts(window.location.search);
document.documentElement.lang = splashLocale(window.location.search);
applyTexts(document.querySelectorAll<HTMLElement & TextTarget>('[data-text], [data-label]'), t);

function wire(id: string, action: SplashAction): void {
  const button = document.getElementById(id) as HTMLButtonElement | null;
  if (!button) return;
  button.addEventListener('click', async () => {
    const buttons = document.querySelectorAll<HTMLButtonElement>('#actions button');
    buttons.forEach((b) => (b.disabled = true));
    const reached = await runSplashAction(action, {
      ready: () => bridge.ready(),
      call: (method) => bridge.call(method),
      emit: (event) => bridge.emit(event),
      later: (fn, ms) => void setTimeout(fn, ms),
    });
    buttons.forEach((b) => (b.disabled = false));
    const message = document.getElementById('message');
    if (message && !reached) message.textContent = t('splash.unreachable');
  });
}

wire('retry', 'retry');
wire('enter', 'enter');
