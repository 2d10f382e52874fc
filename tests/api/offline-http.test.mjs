// Offline downloads with the engine reached over http.
import { offlineSuite } from './helpers/offline.mjs';

offlineSuite('http');
