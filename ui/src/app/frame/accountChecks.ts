// The frame's account checks. The member record and the storage of the current space are fetched when
// the frame is shown and whenever the space or the user changes (never because a fetched record came
// back). A tip (expired personal plan, expired team, download traffic used up) opens when its condition
// becomes true: at the start, or later when it was false before; a tip the user closed stays closed while
// its condition holds.
import type { TFunction } from 'i18next';
import { storageOf, teamStatus } from '../../features/spaces/spaceModel';
import { formatSizeShort } from '../../lib/formats';
import type { AppState, AppStore } from '../appStore';

export interface Tip {
  /** Identifies the condition (with its space), so one that stays true opens its tip once. */
  key: string;
  title: string;
  image: string;
  description: string;
}

/** The tips whose condition holds in `s` now, in the order they are shown (the last one stays on top). */
export function dueTips(s: AppState, t: TFunction, now: number): Tip[] {
  const id = s.lastSpaceId;
  if (id === undefined) return [];
  const tips: Tip[] = [];
  if (id === 0 && typeof s.proInvalidDate === 'number' && s.proInvalidDate < now)
    tips.push({ key: 'personal', title: t('org:expired.personal.title'), image: '/illustration/pro.svg', description: t('org:expired.personal.description') });
  const team = id > 0 ? s.orgInfo.find((o) => o.id === id) : undefined;
  if (team && teamStatus(team, now) === 'expired')
    tips.push({ key: `team:${id}`, title: t('org:expired.team.title'), image: '/illustration/team.svg', description: t('org:expired.team.description') });
  const [used, limit] = id === 0 ? [s.usedDownloadMemory, s.downloadMemory] : [s.currentOrgTraffic?.usedDownloadMemory, s.currentOrgTraffic?.downloadMemory];
  if (used !== undefined && limit !== undefined && used !== 0 && used >= limit)
    tips.push({
      key: `traffic:${id}`,
      title: t('org:expired.storage.title'),
      image: '/illustration/pro.svg',
      description: t('org:expired.storage.description', { trafficFormated: formatSizeShort(limit) }),
    });
  return tips;
}

export interface AccountCheckOptions {
  t: () => TFunction;
  openPricing: () => void;
  now?: () => number;
}

/** Starts the checks on `store`; gives the function that stops them. */
export function startAccountChecks(store: AppStore, { t, openPricing, now = Date.now }: AccountCheckOptions): () => void {
  let fetched: string | undefined;
  let personal: string | undefined;
  let due = new Set<string>();

  const run = (s: AppState) => {
    const id = s.lastSpaceId;
    if (id === undefined) return;
    // Member record and the space's storage: once per space and user.
    const fetchKey = `${id}:${s.userId ?? ''}`;
    if (fetchKey !== fetched) {
      fetched = fetchKey;
      if (id > 0 && s.userId) void s.fetchUserInOrg(s.userId);
      if (id > 0) void s.fetchOrgStorage();
    }
    // The personal storage is the user's own record (no request).
    if (id === 0) {
      const key = `${s.usedMemory}:${s.memory}`;
      if (key !== personal) {
        personal = key;
        s.setCurrentOrgStorage(storageOf(s.usedMemory, s.memory));
      }
    } else personal = undefined;

    const tips = dueTips(s, t(), now());
    const next = new Set(tips.map((tip) => tip.key));
    const fresh = tips.filter((tip) => !due.has(tip.key));
    due = next;
    const last = fresh.at(-1);
    if (last) {
      s.setTipsDialogProps({ title: last.title, image: last.image, description: last.description, btnText: t()('org:expired.button'), onConfirm: openPricing });
      s.openTipsDialog();
    }
  };

  run(store.getState());
  return store.subscribe((s) => run(s));
}
