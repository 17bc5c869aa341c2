// Archived conversations need the conversation store of the agent service, which this version
// does not have yet: the section says so instead of showing a list it cannot keep.
import { useTexts } from '../ui/context';
import { Section } from './Section';

export function ArchivedSection() {
  const { t } = useTexts();
  return (
    <Section title={t('settings.section.archived')}>
      <p className="muted">{t('settings.archived.unavailable')}</p>
      <span className="tag">{t('app.comingSoon')}</span>
    </Section>
  );
}
