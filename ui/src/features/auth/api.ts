// Service routes of the signed-in user.
import { serviceApi } from '../../lib/serviceApi';

export interface CurrentUser {
  userId?: string;
  nickName?: string;
  avatarUrl?: string;
  lastSpaceId?: number;
  memory?: number;
  usedMemory?: number;
  memberType?: unknown;
  proInvalidDate?: unknown;
  usedDownloadMemory?: number;
  downloadMemory?: number;
  config?: { lastSpaceId?: number | null; [key: string]: unknown };
  [field: string]: unknown;
}

/** GET "/velkor-user/user"; `config.lastSpaceId` is lifted to `lastSpaceId`. */
export async function fetchCurrentUser(): Promise<CurrentUser | undefined> {
  const user = await serviceApi.get<CurrentUser | null>('/velkor-user/user');
  if (!user) return undefined;
  const last = user.config?.lastSpaceId;
  return last === undefined || last === null ? { ...user } : { ...user, lastSpaceId: Number(last) };
}

/** GET "velkor-user/org/members/" + user id (the team is the one in "x-org-id"); nothing on failure. */
export async function fetchUserInOrgDetail(userId: string): Promise<Record<string, unknown> | undefined> {
  try {
    return (await serviceApi.get<Record<string, unknown> | null>('velkor-user/org/members/' + userId)) ?? undefined;
  } catch (error) {
    console.error('Error fetching user detail in org', error instanceof Error ? error.message : '');
    return undefined;
  }
}
