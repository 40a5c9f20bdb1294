// Which transfer store file this page load uses (the store itself is src/stores/transferStore.ts).
import { persistedTransferStore, transferStoreFileName } from '../stores/transferStore';

/** "persist-" + orgId + ".json"; "persist-0.json" when no record is stored. */
export const chooseTransferStoreFile = (orgId: unknown): string => transferStoreFileName(orgId);

export const transferStoreFile = () => persistedTransferStore.fileName ?? 'persist-0.json';
