// Item names as the server's file systems keep them: at most 255 bytes of
// their UTF-8 spelling (a Chinese character takes three), checked before a
// name is sent so the refusal says why.
export const NAME_LIMIT = 255;

const encoder = new TextEncoder();

export const nameBytes = (name) => encoder.encode(name).length;

export const limitText = `最多 ${NAME_LIMIT} 字节（UTF-8 编码，一个汉字占 3 字节）`;

// Why the name is too long, or '' when it fits.
export function tooLong(name) {
  const n = nameBytes(name);
  return n > NAME_LIMIT ? `名称过长：${n} 字节，${limitText}` : '';
}
