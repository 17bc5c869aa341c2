// The usage ledger, fifteen entries a page.
import { useState } from 'react';
import { call } from '../bridge';
import { useTexts } from '../ui/context';
import { entryLabel, kLedgerPageSize, localTime, pageButtons, pageCount, signedAmount } from './ledger';
import { Section } from './Section';
import { useLoad } from './useLoad';

export function UsageSection() {
  const { t } = useTexts();
  const [page, setPage] = useState(1);
  const ledger = useLoad(() => call('GetKESTOWalletLedger', page, kLedgerPageSize), [page]);
  const pages = pageCount(ledger.value?.total ?? 0);
  return (
    <Section title={t('settings.section.usage')} error={ledger.error} onRetry={ledger.reload}>
      {ledger.value && ledger.value.list.length === 0 && <p className="muted">{t('settings.usage.empty')}</p>}
      {ledger.value && ledger.value.list.length > 0 && (
        <table className="settings-table ledger">
          <thead>
            <tr>
              <th>{t('settings.usage.item')}</th>
              <th>{t('settings.usage.amount')}</th>
              <th>{t('settings.usage.balance')}</th>
              <th>{t('settings.usage.time')}</th>
            </tr>
          </thead>
          <tbody>
            {ledger.value.list.map((item) => (
              <tr key={item.id}>
                <td>{entryLabel(item, t)}</td>
                <td className={item.direction === 'credit' ? 'credit' : 'debit'}>{signedAmount(item)}</td>
                <td>{item.balanceAfter.toFixed(2)}</td>
                <td className="muted">{localTime(item.createdAt)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {pages > 1 && (
        <div className="pager" role="navigation" aria-label={t('settings.usage.pages')}>
          {pageButtons(page, pages).map((p, i) =>
            p === 'gap' ? (
              <span key={`gap${i}`} className="muted">
                ...
              </span>
            ) : (
              <button key={p} className={`btn ${p === page ? 'primary' : ''}`} aria-current={p === page ? 'page' : undefined} onClick={() => setPage(p)}>
                {p}
              </button>
            ),
          )}
        </div>
      )}
    </Section>
  );
}
