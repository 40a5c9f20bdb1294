// The upload button's menu: files always, folders only where folders may be created.
import { ChevronDown, Plus, Upload } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { i18next } from '../../../lib/i18n';
import { dialog, path } from '../../../platform/shell';
import { errorToText } from '../keys';
import { uploadLauncher } from '../launcher';

/** The dialogs open in the user's download directory (none when it cannot be resolved). */
async function downloadDir(): Promise<{ defaultPath?: string }> {
  try {
    return { defaultPath: await path.downloadDir() };
  } catch (error) {
    console.error('download directory unknown:', errorToText(error));
    return {};
  }
}

export async function chooseAndUploadFiles(folderId: string | undefined): Promise<void> {
  const paths = await dialog.open({ title: i18next.t('material:upload-file'), directory: false, multiple: true, canCreateDirectories: false, ...(await downloadDir()) });
  if (!paths || paths.length === 0) return;
  await uploadLauncher.uploadFiles(paths, folderId);
}

export async function chooseAndUploadFolders(folderId: string | undefined): Promise<void> {
  const paths = await dialog.open({ title: i18next.t('material:upload-folder'), directory: true, multiple: true, canCreateDirectories: true, ...(await downloadDir()) });
  if (!paths || paths.length === 0) return;
  await uploadLauncher.batchUploadDir(paths, folderId);
}

export function UploadMenu({
  folderId,
  canCreateFolder,
  label,
  square = false,
}: {
  folderId: string | undefined;
  canCreateFolder: boolean;
  label?: string;
  /** The header's form: a square button with a plus. */
  square?: boolean;
}) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return undefined;
    const close = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', close);
    return () => document.removeEventListener('mousedown', close);
  }, [open]);
  const run = (work: () => Promise<void>) => {
    setOpen(false);
    void work().catch((error: unknown) => console.error('upload failed:', errorToText(error)));
  };
  return (
    <div className="upload-menu" ref={ref}>
      {square ? (
        <button
          type="button"
          className="btn btn-primary upload-square"
          data-testid="upload-menu"
          aria-label={label ?? t('material:upload-file')}
          // No tooltip while the menu is open: it would cover the menu's first entry.
          title={open ? undefined : (label ?? t('material:upload-file'))}
          onClick={() => setOpen(!open)}
        >
          <Plus size={18} />
        </button>
      ) : (
        <button type="button" className="btn btn-primary upload-trigger" data-testid="upload-menu" onClick={() => setOpen(!open)}>
          <Upload size={14} />
          <span>{label ?? t('material:upload-file')}</span>
          <ChevronDown size={12} />
        </button>
      )}
      {open && (
        <ul className="menu upload-menu-list">
          <li>
            <button type="button" className="menu-entry" data-testid="upload-file" onClick={() => run(() => chooseAndUploadFiles(folderId))}>
              {t('material:upload-file')}
            </button>
          </li>
          {canCreateFolder && (
            <li>
              <button type="button" className="menu-entry" data-testid="upload-folder" onClick={() => run(() => chooseAndUploadFolders(folderId))}>
                {t('material:upload-folder')}
              </button>
            </li>
          )}
        </ul>
      )}
    </div>
  );
}
