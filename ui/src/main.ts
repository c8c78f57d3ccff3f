import './app.css';
import { mount } from 'svelte';
import App from './App.svelte';
import { connect } from './lib/bridge';
import { theme } from './lib/stores/theme.svelte';

theme.applyStored();
connect();
mount(App, { target: document.getElementById('app')! });
