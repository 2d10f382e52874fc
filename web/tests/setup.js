// The functions under test show nothing; the component library, which
// takes most of a run to load, is left out.
import { vi } from 'vitest';

vi.mock('ant-design-vue', () => ({ message: {}, Modal: {} }));
