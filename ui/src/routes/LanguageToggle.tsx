// The sign-in page's language switch.
import { useTranslation } from 'react-i18next';
import { changeLanguage, toggledLanguage } from '../lib/i18n';

/** Two stacked badges (E and 中); the current language's badge sits in front. */
export function LanguageToggle() {
  const { i18n } = useTranslation();
  const zhFront = i18n.language === 'zh';
  return (
    <button
      type="button"
      className="lang-toggle"
      aria-label="language"
      data-testid="language-toggle"
      onClick={() => void changeLanguage(toggledLanguage(i18n.language))}
    >
      <span className={`lang-badge lang-badge-en ${zhFront ? 'behind' : 'front'}`}>E</span>
      <span className={`lang-badge lang-badge-zh ${zhFront ? 'front' : 'behind'}`}>中</span>
    </button>
  );
}
