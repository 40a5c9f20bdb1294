// Start-up initialisation of a signed-in window: user, the space to show, its switch setting and
// the list of spaces. Composes the auth and spaces slices.
import type { TFunction } from 'i18next';
import { initUser, type Navigate } from '../features/auth/signIn';
import type { AppStore } from './appStore';

export async function initApp(store: AppStore, navigate: Navigate, t: TFunction): Promise<void> {
  const state = store.getState();
  const user = await initUser({ fetchUser: state.fetchUser, navigate, t });
  const spaceId = user?.lastSpaceId ?? 0;
  state.updateLastSpaceId(spaceId);
  await state.canSwitchTeamChecker(spaceId);
  await state.initOrg();
}
