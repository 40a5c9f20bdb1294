// The end of an upload batch: every counted file has ended and the core reports nothing running or
// waiting. Then one desktop notification, both counters back to 0 and the library reloads.
import i18next from 'i18next';
import { useEffect } from 'react';
import { notify } from '../../lib/notify';
import { errorToText } from './keys';
import { transferStore, useTransferStore } from '../../stores/transferStore';
import { uploadEnv } from './env';
import { uploadTaskRunner } from './runner';

// These texts exist only in the Chinese table; English falls back to them.
const DONE_TITLE = 'transmission:upload.success';
const DONE_BODY = 'transmission:upload.description';

export const isUploadBatchDone = (total: number, completed: number, uploading: number) => total !== 0 && total <= completed && uploading === 0;

/** Active while the application frame is shown. */
export function useUploadCompletionNotifier(uploadingTaskNum: number): void {
  const total = useTransferStore((s) => s.totalUploadTasks);
  const completed = useTransferStore((s) => s.completedUploadTaskNum);
  useEffect(() => {
    if (!isUploadBatchDone(total, completed, uploadingTaskNum)) return;
    transferStore.getState().restUploadTaskNum();
    uploadTaskRunner.endBatch();
    void notify({ title: i18next.t(DONE_TITLE), body: i18next.t(DONE_BODY) }).catch((error: unknown) =>
      console.error('notification failed:', errorToText(error)),
    );
    uploadEnv().refetchAssets();
  }, [total, completed, uploadingTaskNum]);
}
