// Service routes of the spaces: team list, last space, team details and switch setting.
import { serviceApi } from '../../../lib/serviceApi';
import type { TeamRecord } from '../spaceModel';

const message = (e: unknown) => (e instanceof Error ? e.message : '');

/** GET "/velkor-user/org"; nothing on failure. */
export async function fetchOrgList(): Promise<TeamRecord[] | undefined> {
  try {
    return (await serviceApi.get<TeamRecord[] | null>('/velkor-user/org')) ?? undefined;
  } catch (error) {
    console.error('Error fetching org', message(error));
    return undefined;
  }
}

/** POST "/velkor-user/user/config"; a failure is only logged. */
export async function saveLastSpaceId(lastSpaceId: number): Promise<void> {
  try {
    await serviceApi.post('/velkor-user/user/config', { lastSpaceId });
  } catch (error) {
    console.error('Error update user config', message(error));
  }
}

export interface OrgDetail {
  usedMemory?: number;
  memory?: number;
  downloadMemory?: number;
  usedDownloadMemory?: number;
}

export const fetchOrgDetail = (id: number) => serviceApi.get<OrgDetail | null>('/velkor-user/org/' + id);

export const fetchOrgSwitchSetting = (id: number) => serviceApi.get<{ switchTeam?: number } | null>('/velkor-user/orgV2/' + id);
