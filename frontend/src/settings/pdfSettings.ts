// The PDF translation section's fields: what each may hold, checked before it is stored.
import { z } from 'zod';
import { fill, type Translate } from '../i18n';

// The built-in engine takes the Next engine's options.
export const kEngines = ['PDFMathTranslate-Next', 'PDFMathTranslate', 'velmdoc-engine'] as const;
export const kBuiltInEngine = 'velmdoc-engine';
export const kOutputs = ['translated', 'bilingual', 'both'] as const;
export const kLayouts = ['side_by_side', 'top_bottom'] as const;

// Gateway model tiers in their order, with the catalogue key of each label.
export const kTiers = ['velm-swift', 'velm-bright', 'velm-elite', 'velm-genius'] as const;

// Whole numbers in a range; requests per second only has a floor.
export function numberFields(t: Translate) {
  const whole = () => z.coerce.number({ error: t('settings.pdf.notNumber') }).int(t('settings.pdf.notInteger'));
  const range = (min: number, max: number) => {
    const text = fill(t('settings.pdf.range'), { min, max });
    return whole().min(min, text).max(max, text);
  };
  return z.object({
    pdfTranslatorRequestTimeoutSec: range(10, 1800),
    pdfTranslatorRequestConcurrency: range(1, 64),
    pdfTranslatorQPS: whole().min(1, fill(t('settings.pdf.atLeast'), { min: 1 })),
  });
}

export type NumberFields = z.infer<ReturnType<typeof numberFields>>;

// The gateway models offered as tiers: "velm-" keys that speak the OpenAI protocol, in tier order.
export function tierOptions(models: { modelKey: string; providerTypes: string[] }[]): string[] {
  const offered = new Set(
    models
      .filter((x) => x.modelKey.trim().startsWith('velm-') && x.providerTypes.includes('openai_compatible'))
      .map((x) => x.modelKey.trim()),
  );
  const known = kTiers.filter((k) => offered.has(k));
  const others = [...offered].filter((k) => !(kTiers as readonly string[]).includes(k)).sort();
  return [...known, ...others];
}
