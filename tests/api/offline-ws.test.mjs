// Offline downloads with the engine reached over ws.
import { offlineSuite } from './helpers/offline.mjs';

offlineSuite('ws');
