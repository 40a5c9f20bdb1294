// Which transfer store file this page load uses: chosen once at start from the stored space.
let fileName = 'persist-0.json';

/** "persist-" + orgId + ".json"; "persist-0.json" when no record is stored. */
export function chooseTransferStoreFile(orgId: unknown): string {
  fileName = `persist-${typeof orgId === 'string' && /^[0-9A-Za-z_-]{0,64}$/.test(orgId) ? orgId : '0'}.json`;
  return fileName;
}

export const transferStoreFile = () => fileName;
