// Type placeholders: extension → kind → "/placeholder/<kind>-outlined.svg".

const KINDS: Record<string, string> = {
  '3d': 'ckpt safetensors pt pth obj fbx stl usd glb gltf blend max c4d ma mb 3ds dae lwo lws',
  video: 'mp4 mov mpg avi wmv flv webm mkv mpeg 3gp 3g2 vob rm',
  audio: 'mp3 wav flac aac wma ogg aiff alac dsd mp2 mpga',
  image:
    'url svg pic jpeg jpg png gif tiff tif webp raw ico heic heif bmp cr2 nef arw rw2 pef orf x3f dng exr jxr apng flif j2k jp2 pbm pgm ppm pam pnm tga dds bpg emf ithmb hdr cdr avif',
  zip: 'zip gz rar 7z tar gzip bzip2 xz lzh cab iso arj z eaglepack',
  document: 'txt wps key pages markdown latex md tex',
  word: 'doc docx',
  ppt: 'ppt pptx',
  excel: 'xls xlsx',
  psd: 'psd',
  pdf: 'pdf',
  table: 'csv numbers',
  ai: 'ai',
  font: 'ttf otf ttc ps woff woff2 eot pcf xbm pfb pfa',
  sketch: 'sketch',
  xd: 'xd',
  jsd: 'jsd',
  figma: 'fig figma',
};

/** Lower-case extension → kind (134 extensions). */
export const extensionKinds: ReadonlyMap<string, string> = new Map(
  Object.entries(KINDS).flatMap(([kind, list]) => list.split(' ').map((ext) => [ext, kind] as const)),
);

export function kindOf(extension: string | undefined | null): string {
  if (!extension) return 'unknown';
  return extensionKinds.get(extension.toLowerCase().replace('.', '')) ?? 'unknown';
}

export const placeholderFor = (extension: string | undefined | null) => `/placeholder/${kindOf(extension)}-outlined.svg`;
