// How rows of the catalogue read on screen.
import {
  CustomerServiceOutlined,
  FileImageOutlined,
  FileOutlined,
  FileTextOutlined,
  FolderFilled,
  VideoCameraOutlined,
} from '@ant-design/icons-vue';

const CATEGORY_ICONS = {
  images: FileImageOutlined,
  video: VideoCameraOutlined,
  audio: CustomerServiceOutlined,
  doc: FileTextOutlined,
};

export function iconOf(row) {
  if (row.type === 'folder') return FolderFilled;
  return CATEGORY_ICONS[row.category] || FileOutlined;
}

export const isFolder = (row) => row.type === 'folder';

// The folder part of a row's path, for lists that span the whole drive.
export function locationOf(row) {
  const path = row.path || '';
  const cut = path.lastIndexOf('/');
  return cut > 0 ? path.slice(0, cut) : '/';
}
