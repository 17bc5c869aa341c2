// The wallet: available points, the frozen amount when there is one, recent orders, and the
// top-up dialog.
import { useState } from 'react';
import { call } from '../bridge';
import { useTexts } from '../ui/context';
import { Section } from './Section';
import { TopUpDialog } from './TopUpDialog';
import { useLoad } from './useLoad';
import { localTime } from './ledger';

export function WalletSection() {
  const { t } = useTexts();
  const wallet = useLoad(() => call('GetKESTOWalletSummary'));
  const orders = useLoad(() => call('GetKESTOOrders'));
  const [buying, setBuying] = useState(false);
  const w = wallet.value;
  return (
    <Section title={t('settings.section.wallet')} error={wallet.error} onRetry={wallet.reload}>
      {w && (
        <div className="settings-card wallet-card">
          <span className="muted">{t('settings.wallet.available')}</span>
          <strong className="wallet-balance" data-testid="wallet-balance">
            {w.balance.toFixed(2)}
          </strong>
          <span className="muted small">{w.currency}</span>
          {w.frozenBalance !== 0 && (
            <p className="muted small">
              {t('settings.wallet.frozen')} {w.frozenBalance.toFixed(2)}
            </p>
          )}
          <button className="btn primary" onClick={() => setBuying(true)}>
            {t('settings.wallet.buy')}
          </button>
        </div>
      )}
      {orders.value && orders.value.length > 0 && (
        <table className="settings-table">
          <caption>{t('settings.wallet.orders')}</caption>
          <tbody>
            {orders.value.map((o) => (
              <tr key={o.id}>
                <td>{o.productName}</td>
                <td>{o.amount.toFixed(2)}</td>
                <td>{o.status}</td>
                <td className="muted">{localTime(o.createdAt)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {buying && (
        <TopUpDialog
          onClose={() => setBuying(false)}
          onPaid={() => {
            setBuying(false);
            wallet.reload();
            orders.reload();
          }}
        />
      )}
    </Section>
  );
}
