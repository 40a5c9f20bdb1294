// Spaces as the chooser and the space menu show them: the personal space first, then the teams.
import { formatSizeShort } from '../../lib/formats';

export const OrgFeeType = { FREE: 0, PAID: 1, TRIAL: 2, WHITEBOARD: 3, ENTERPRISE: 4 } as const;
export const SwitchTeamSetting = { Disabled: 0, Enabled: 1 } as const;

export interface TeamRecord {
  id: number;
  name?: string;
  logo?: string;
  orgFeeType?: number;
  packType?: number | string;
  invalidTime?: number;
  memberTotal?: number;
  seatCount?: number;
}

export interface Storage {
  used: string;
  total: string;
  usedPercent: number;
}

export type SpaceStatus = 'official' | 'expired' | 'trial';

export interface SpaceItem {
  id: number;
  name: string;
  type: 'personal' | 'team';
  icon: string;
  status: SpaceStatus;
  storage?: Storage;
  /** Text key of the plan, or '' when the package is not known. */
  plan?: string;
  progress?: { current: number; total: number };
}

const PACKAGES: Record<number, string> = {
  0: 'person-pro-annual',
  2: 'person-pro-2-months',
  3: 'person-pro-season',
  4: 'person-pro-monthly',
  5: 'org-storage-annual-1t',
  6: 'org-storage-annual-100g',
  7: 'org-seat-each-per-year',
  8: 'org-trail',
  10: 'org-basic',
  11: 'org-basic-monthly',
  20: 'org-profession',
  21: 'org-profession-monthly',
  27: 'points',
  30: 'org-flagship',
  31: 'org-flagship-monthly',
  99: 'org-custom',
};

/** The plan's text key; an unknown package has no text (empty, never the raw key). */
export function planKey(team: TeamRecord): string {
  if (team.orgFeeType === OrgFeeType.ENTERPRISE) return 'org:plan-type.enterprise';
  const pack = PACKAGES[Number(team.packType)];
  return pack ? `org:packages.${pack}` : '';
}

const sizeText = (bytes: number | undefined) => (bytes ? formatSizeShort(bytes) : '0');

export function storageOf(used: number | undefined, total: number | undefined): Storage {
  return {
    used: sizeText(used),
    total: sizeText(total),
    usedPercent: total ? Math.ceil(((used ?? 0) / total) * 100) : 0,
  };
}

export function teamStatus(team: TeamRecord, now: number): SpaceStatus {
  if ((team.invalidTime ?? 0) <= now) return 'expired';
  return team.orgFeeType === OrgFeeType.TRIAL ? 'trial' : 'official';
}

/** `orgItems`: the personal space, then every team, as space items. */
export function toSpaceItems(teams: TeamRecord[], personalName: string, storage: Storage, now: number = Date.now()): SpaceItem[] {
  return [
    { id: 0, name: personalName, type: 'personal', icon: '/member.svg', status: 'official', storage },
    ...teams.map(
      (team): SpaceItem => ({
        id: team.id,
        name: team.name ?? '',
        type: 'team',
        icon: team.logo || '/logo.svg',
        status: teamStatus(team, now),
        plan: planKey(team),
        progress: { current: team.memberTotal ?? 0, total: team.seatCount ?? 0 },
      }),
    ),
  ];
}
